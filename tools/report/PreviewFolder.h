// The folder the report's pictures go into, and the safe, unique file names it gives them.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace OstrelVDBInspect
{

/// Where the pictures go, and the names given so far.
class PreviewFolder
{
  public:
	PreviewFolder(std::filesystem::path folder, int size) : m_folder(std::move(folder)), m_size(size) {}

	/// The longest side of each projection, in pixels.
	int size() const { return m_size; }

	/// A new file in the folder for the picture of a grid of the named file or sequence: both
	/// names made safe (never a path out of the folder), the kind ("sheet") added when given,
	/// numbered when the same safe name was given before.
	std::string claim(const std::string &fileName, const std::string &gridName, const std::string &kind = "");

	/// Letters, digits and a few marks; anything else (a '/', a space, a control character, a
	/// byte of a multi-byte character) becomes '_', as does a leading '.'. Kept short, so that
	/// two of them still fit in a file name.
	static std::string safeName(const std::string &name);

  private:
	std::filesystem::path m_folder;
	int m_size;
	std::set<std::string> m_used;
};

} // namespace OstrelVDBInspect
