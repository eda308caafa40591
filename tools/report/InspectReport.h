// The inspect report of .vdb files as a value: what the scene layer and the plug-in say of each
// file, built once here and printed by every front end (the command line, the Python module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <openvdb/openvdb.h>

#include <Imath/ImathBox.h>

namespace OstrelVDBInspect
{

/// Metadata values as the report keeps them, in the file's order.
using Json = nlohmann::ordered_json;

/// What a report reads and writes besides the descriptors. A new option of the report goes here,
/// is set by the command line (InspectCommandLine.cpp) and is used by Inspection.
struct ReportOptions
{
	/// Read each grid and report its real active voxel count and index box.
	bool load = false;
	/// The folder each grid's picture is written into; none without.
	std::optional<std::string> previewFolder;
	/// The longest side of each projection of a picture, in pixels.
	int previewSize = 256;
};

/// One location of the file's scene, and its hashes by kind (hashKinds() names them, in order).
struct LocationReport
{
	std::string path;
	std::string type;
	/// The type of the location's object; empty when it has none.
	std::string objectType;
	std::vector<std::pair<std::string, std::string>> hashes;
};

/// An index box as recorded or found; OpenVDB records an empty grid's as min INT_MAX, max INT_MIN.
struct IndexBox
{
	openvdb::Coord min, max;
	bool empty() const { return min.x() > max.x() || min.y() > max.y() || min.z() > max.z(); }
};

/// What one grid's descriptor and recorded metadata say, and, when asked for, what reading it
/// found and where its picture went.
struct GridReport
{
	std::string name;
	std::string valueType;
	openvdb::Vec3d voxelSize{0.0};
	std::optional<IndexBox> recordedBox;
	std::optional<int64_t> recordedVoxels;
	/// Each metadata member as a number, string, bool or array, or "<type>" for other kinds.
	Json metadata = Json::object();
	std::optional<IndexBox> loadedBox;
	std::optional<int64_t> loadedVoxels;
	/// Why the grid could not be read; empty when it was read or not asked for.
	std::string loadError;
	/// The picture's file, when written.
	std::string preview;
	/// Why no picture was written; empty otherwise.
	std::string previewError;
};

/// The report of one file. A file that could not be inspected has its error and nothing else.
struct FileReport
{
	std::string fileName;
	/// Whether the file is the sample the command line writes when given no file.
	bool sample = false;
	std::string error;
	std::vector<LocationReport> hierarchy;
	/// The scene's bound; none when it could not be computed (boundError says why).
	std::optional<Imath::Box3d> bound;
	std::string boundError;
	std::string objectType;
	unsigned objectTypeId = 0;
	bool unmodifiedFromFile = false;
	size_t memory = 0;
	/// The memory accounted after every grid was read, with ReportOptions::load.
	std::optional<size_t> memoryLoaded;
	std::string objectHash;
	/// The grids, sorted by name.
	std::vector<GridReport> grids;

	/// Whether the file, and every grid asked to be read or pictured, could be.
	bool complete() const;
};

/// The reports of several files, in the order they were given.
struct Report
{
	std::vector<FileReport> files;

	/// Whether every file is complete().
	bool complete() const;
};

/// The scene's hash kinds by the names the report gives them, in the report's order.
const std::vector<std::string> &hashKinds();

/// The message clipped to a size a terminal and a log can hold: OpenVDB puts whatever it was
/// reading into its messages (a damaged file gave 170 KB).
std::string clipped(const std::string &message);

/// Builds the reports of files one at a time with the same options, the pictures of all of them
/// in one folder under names given once each.
class Inspection
{
  public:
	/// Creates the preview folder, if one is asked for and missing.
	/// @throw Ostrel::IOException "cannot create the preview folder ..." when it cannot be made.
	explicit Inspection(const ReportOptions &options);
	~Inspection();
	Inspection(const Inspection &) = delete;
	Inspection &operator=(const Inspection &) = delete;

	/// The file's report, opened through the scene layer once. Never throws for the file: a file
	/// that cannot be inspected gives a report holding its error, a grid that cannot be read or
	/// pictured a grid report holding that.
	FileReport inspect(const std::string &fileName, bool sample = false);

  private:
	class PreviewFolder;
	ReportOptions m_options;
	std::unique_ptr<PreviewFolder> m_previews;
};

/// The report of the files, each inspected in turn as Inspection::inspect() does.
/// @throw Ostrel::IOException when the preview folder cannot be created.
Report inspectFiles(const std::vector<std::string> &fileNames, const ReportOptions &options);

} // namespace OstrelVDBInspect
