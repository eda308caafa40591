// The frame placeholder of a sequence's file name: where the frame number goes in the names of
// the files, how many digits it has at least, and which names of a folder are frames.
#pragma once

#include <optional>
#include <string>

namespace OstrelVDB
{

/// A file name split around its frame number: folder, the name's text before and after the
/// number, and the least number of digits written (more when the number needs them).
struct FramePattern
{
	std::string directory;
	std::string prefix;
	std::string suffix;
	int padding = 1;

	/// The pattern of a name holding a placeholder (####, %04d, %d, $F4, $F; the last one in the
	/// file's name counts), or of the name of one frame (the run of digits just before the
	/// extension, with a minus sign before it when it follows a separator).
	/// @throw Ostrel::InvalidArgumentException for a name with neither.
	static FramePattern parse(const std::string &name);
	/// True when the file's name (not its folder) holds a placeholder.
	static bool hasPlaceholder(const std::string &name);

	/// The frame that a file name of the folder stands for, when it is written as this pattern
	/// writes that frame; nothing for any other name.
	std::optional<int> frameOf(const std::string &entryName) const;
	/// The file's name in the folder for that frame.
	std::string entryName(int frame) const;
	/// The full name of the file for that frame: the folder joined to the entry name.
	std::string fileName(int frame) const;
	/// The folder to list: "." for a name without one.
	std::string listedDirectory() const;
};

} // namespace OstrelVDB
