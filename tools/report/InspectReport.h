// The inspect report of .vdb files as a value: what the scene layer and the plug-in say of each
// file, built once here and printed by every front end (the command line, the Python module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <openvdb/openvdb.h>

#include <Imath/ImathBox.h>

#include "OstrelVDB/ReadStatistics.h"

namespace OstrelVDB
{
class VDBObject;
class VDBSequence;
} // namespace OstrelVDB

namespace OstrelVDBInspect
{

class PreviewFolder;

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
	/// The world-space box that reading (load and pictures) is clipped to; a box not sorted on
	/// every axis clips nothing, as openvdb::io::File::readGrid's does. Without, whole grids.
	std::optional<openvdb::BBoxd> box;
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
	/// What reading the grid clipped to ReportOptions::box took from the file.
	std::optional<OstrelVDB::ReadStatistics> boxRead;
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
	/// The box that reading was clipped to, as given.
	std::optional<openvdb::BBoxd> box;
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

/// One grid in one frame of a sequence, as the frame's file records it.
struct SequenceGridFrame
{
	int frame = 0;
	std::string valueType;
	/// The recorded class ("level set", "fog volume"); empty when none is recorded.
	std::string gridClass;
	openvdb::Vec3d voxelSize{0.0};
	std::optional<IndexBox> recordedBox;
	std::optional<int64_t> recordedVoxels;
};

/// What changed for a grid from one read frame to the next read one.
struct GridChange
{
	int frame = 0;
	/// "appears", "vanishes", "value type" or "class".
	std::string what;
	/// The value type or class before and after; empty for an appearance or a disappearance.
	std::string from, to;
};

/// A frame drawn empty and crossed on a contact sheet, and why.
struct SheetMark
{
	int frame = 0;
	/// "missing" (no file), "damaged" (its file could not be indexed), or why the frame's grid
	/// could not be read or pictured.
	std::string why;
	/// Whether the frame failed while the sheet was made (the reason is then a problem of the run).
	bool failed = false;
};

/// The contact sheet of one grid: a thumbnail per frame from the first to the last, in rows of
/// `columns` cells in frame order.
struct ContactSheetReport
{
	/// The picture's file; empty when none could be written (error says why).
	std::string file;
	std::string error;
	int columns = 0;
	/// The size of each cell in pixels.
	int cellWidth = 0, cellHeight = 0;
	/// The frames drawn empty and crossed, in frame order.
	std::vector<SheetMark> marks;
	/// With ReportOptions::box, the bytes read from the frames' files for the grid.
	std::optional<uint64_t> bytesRead;
};

/// One grid over a sequence: the read frames that hold it and how it changed between them.
struct SequenceGridReport
{
	std::string name;
	/// The read frames holding the grid, in frame order.
	std::vector<SequenceGridFrame> frames;
	std::vector<GridChange> changes;
	/// With a preview folder, the grid's contact sheet.
	std::optional<ContactSheetReport> sheet;
};

/// One file of a sequence: its frame, its name and its error or world bound.
struct SequenceFrameReport
{
	int frame = 0;
	std::string fileName;
	/// Why the frame could not be read; empty for a frame read.
	std::string error;
	/// The frame's bound; none for a frame not read or one whose grids record none.
	std::optional<Imath::Box3d> bound;
};

/// The report of a frame sequence, built from each frame's recorded descriptors alone. A
/// sequence that could not be indexed, or has no frame, has its error and nothing else.
struct SequenceReport
{
	/// The pattern or frame's file name, as given.
	std::string pattern;
	std::string error;
	/// Every frame found, read or not, in frame order.
	std::vector<SequenceFrameReport> frames;
	/// The frames between the first and the last that no file stands for.
	std::vector<int> missing;
	/// The union of the read frames' bounds; none when it could not be computed (boundError says why).
	std::optional<Imath::Box3d> bound;
	std::string boundError;
	/// Every grid that any read frame holds, sorted by name.
	std::vector<SequenceGridReport> grids;
	/// The box the contact sheets' reading was clipped to, as given.
	std::optional<openvdb::BBoxd> box;

	/// Whether the sequence was indexed, every frame found could be read and every contact
	/// sheet asked for made without a failed frame (missing frames are reported, not failures).
	bool complete() const;
};

/// The reports of several files, in the order they were given, then of the sequences.
struct Report
{
	std::vector<FileReport> files;
	std::vector<SequenceReport> sequences;

	/// Whether every file and every sequence is complete().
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

	/// The sequence's report as inspectSequence() gives it, with a contact sheet of each grid
	/// in the preview folder when one is asked for. Never throws for the sequence.
	SequenceReport inspectSequence(const std::string &patternOrFrameName);

  private:
	ReportOptions m_options;
	std::unique_ptr<PreviewFolder> m_previews;
};

/// The report of a frame sequence given by a pattern with a frame placeholder or by one frame's
/// file name, indexed once. Never throws for the sequence: one that cannot be indexed gives a
/// report holding its error, a frame that cannot be read its frame report holding that.
SequenceReport inspectSequence(const std::string &patternOrFrameName);

/// inspectSequence(), the indexed sequence and its report then handed to `more` (not called for
/// a sequence that could not be indexed or has no frame); what `more` throws becomes the error.
SequenceReport inspectSequence(const std::string &patternOrFrameName,
                               const std::function<void(const OstrelVDB::VDBSequence &, SequenceReport &)> &more);

/// The grid as the report reads it: whole, as the object keeps it, without a box; clipped to the
/// world box without changing the object, what was read going to statistics, with one.
/// @throw whatever reading the grid throws; Ostrel::Exception for a name the object lacks.
openvdb::GridBase::ConstPtr readForReport(const OstrelVDB::VDBObject &vdb, const std::string &name,
                                          const std::optional<openvdb::BBoxd> &box, OstrelVDB::ReadStatistics *statistics);

/// The report of the files, each inspected in turn as Inspection::inspect() does, then of the
/// sequences, as Inspection::inspectSequence() gives them.
/// @throw Ostrel::IOException when the preview folder cannot be created.
Report inspectFiles(const std::vector<std::string> &fileNames, const ReportOptions &options,
                    const std::vector<std::string> &sequenceNames = {});

} // namespace OstrelVDBInspect
