// The benchmark data set: file and grid names shared by the generator and the benchmarks.
#pragma once

#include <string>

namespace OstrelVDBBench
{

/// Files of a data set folder, all written by OpenVDB's own writer.
namespace Files
{
/// A level set sphere of about thirty thousand active voxels, one grid.
inline const char *const small = "small.vdb";
/// A level set sphere of about a hundred million active voxels, one grid.
inline const char *const large = "large.vdb";
/// A fog volume made from a level set sphere, one grid.
inline const char *const fog = "fog.vdb";
/// Two hundred small level set spheres, one grid each.
inline const char *const many = "many.vdb";
/// A valid file without grids.
inline const char *const empty = "empty.vdb";
/// A symbolic link to small.vdb under a name of over 200 characters, for costs that follow the
/// length of the file name.
inline const char *const longNamed =
    "long_file_name_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.vdb";
/// A folder of frames of a sequence, "frame_0000.vdb" on: a small level set sphere each, its
/// radius changing from frame to frame, as a simulation cache holds them.
inline const char *const sequence = "sequence";
/// The first frame of the sequence, for the costs of one frame.
inline const char *const frame = "sequence/frame_0000.vdb";
/// What the generator made, written last: the folder is complete when it is present.
inline const char *const manifest = "manifest.txt";
} // namespace Files

/// The grid of small.vdb and large.vdb.
inline const char *const levelSetGridName = "surface";
/// The grid of fog.vdb.
inline const char *const fogGridName = "density";
/// The number of grids in many.vdb.
constexpr int manyGridCount = 200;

/// The number of frames in the sequence folder (the tiny data set has fewer, see sequenceFrames).
constexpr int sequenceFrameCount = 2000;
constexpr int tinySequenceFrameCount = 16;

/// The name of a frame of the sequence, relative to the data folder.
inline std::string sequenceFrameName(int index)
{
	std::string digits = std::to_string(index);
	return std::string(Files::sequence) + "/frame_" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits + ".vdb";
}

/// The name of the grid with that index in many.vdb: "sphere_000" to "sphere_199".
inline std::string manyGridName(int index)
{
	std::string digits = std::to_string(index);
	return "sphere_" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

} // namespace OstrelVDBBench
