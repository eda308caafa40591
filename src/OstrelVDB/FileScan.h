// Validation of a .vdb file's structure against its size, before OpenVDB parses what it trusts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelVDB
{

/// What the scan found of one grid, in file order.
struct GridScan
{
	/// The name as recorded, with OpenVDB's suffix for a repeated name.
	std::string uniqueName;
	/// The name without that suffix: the grid's name.
	std::string name;
	/// The grid type without the half-float suffix.
	std::string typeName;
	/// The unique name of the grid whose tree this one shares; empty when not an instance.
	std::string instanceParent;
	/// Where the descriptor starts, and the offsets it records (all 0 in a streamed file).
	int64_t descriptorPos = 0;
	int64_t gridPos = 0;
	int64_t blockPos = 0;
	int64_t endPos = 0;
	/// Where the compression flags start, and the topology, after the metadata and the transform.
	int64_t headerPos = 0;
	int64_t topologyPos = 0;
	/// Where the tree's bytes end: the end offset, or in a streamed file the next descriptor.
	int64_t treeEnd = 0;
	/// The compression flags, metadata and transform as in the file, but for the delayed-load
	/// table's value, which reading drops: FileScan::descriptorBytes from descriptorOffset on.
	size_t descriptorOffset = 0;
	size_t descriptorLength = 0;
	/// Where the transform starts in those bytes.
	size_t transformOffset = 0;
	/// In a streamed file, the tree's background value as written (OpenVDB reads a streamed
	/// grid whole, so its descriptor keeps it); empty otherwise.
	std::string streamedBackground;
	/// The value of the "name" entry, the grid's name to OpenVDB, when that entry is a string.
	bool nameIsString = true;
	std::string metadataName;
	uint32_t compression = 0;
	bool halfFloat = false;
	/// The "file_delayed_load" table: where its value lies, and the leaf count it records.
	bool hasDelayedLoadTable = false;
	int64_t delayedLoadPos = 0;
	uint32_t delayedLoadBytes = 0;
	uint32_t delayedLoadLeafCount = 0;
	/// The recorded index box (file_bbox_min and file_bbox_max), when both are vec3i.
	bool hasRecordedBox = false;
	int32_t recordedBoxMin[3] = {0, 0, 0};
	int32_t recordedBoxMax[3] = {0, 0, 0};
	/// No file_bbox_min entry at all (of any kind).
	bool boxMinAbsent = true;
};

/// What the scan found of a file.
struct FileScan
{
	uint64_t fileSize = 0;
	uint32_t fileVersion = 0;
	uint32_t libraryMajor = 0;
	uint32_t libraryMinor = 0;
	bool hasGridOffsets = true;
	/// The header's unique identifier, 36 characters: OpenVDB writes a new one at every write.
	std::string uuid;
	/// The file-level metadata as recorded (a MetaMap's serialisation), for OpenVDB's own reader.
	std::string metadataBytes;
	std::vector<GridScan> grids;
	/// Every grid's descriptor bytes, one after the other (see GridScan::descriptorOffset).
	std::vector<char> descriptorBytes;

	/// The index of the grid with that unique name, or grids.size().
	size_t indexOfUniqueName(const std::string &uniqueName) const;
};

/// Reads the header, the file metadata, every grid descriptor with its offsets, each grid's
/// compression flags, metadata (the delayed-load table included) and transform, bounded by the
/// file's size. A file without grid offsets is walked through completely, as OpenVDB reads it
/// all at open.
/// @throw openvdb::IoError naming the file and what is wrong.
FileScan scanFile(int fd, const std::string &fileName);
/// The same, given what fstat said of the descriptor.
FileScan scanFile(int fd, const std::string &fileName, const struct stat &status);

/// The text cut to that many characters (and "..."), each unprintable one shown as "?": what a
/// file or a library says stays short and printable in a message.
std::string clipped(const std::string &text, size_t maximum = 64);

/// A file opened once and scanned: its descriptor is the one every later read of the file goes
/// through, whatever happens to its name; closed when the last reference goes.
class ScannedFile
{
  public:
	/// Opens and scans the file.
	/// @throw openvdb::IoError when the file cannot be opened or fails the scan.
	static std::shared_ptr<ScannedFile> open(const std::string &fileName);
	~ScannedFile();
	ScannedFile(const ScannedFile &) = delete;
	ScannedFile &operator=(const ScannedFile &) = delete;

	const FileScan &scan() const { return m_scan; }
	/// What the file system said of the file as it was opened.
	const struct stat &status() const { return m_status; }
	/// The open descriptor, read with pread only.
	int fd() const { return m_fd; }
	/// The name the file was opened by.
	const std::string &filename() const { return m_fileName; }

	/// The recorded index box of the parent of the instance of that name; false when the name
	/// is no instance or its parent recorded no box.
	bool instanceParentBox(const std::string &gridName, int32_t min[3], int32_t max[3]) const;

  private:
	ScannedFile(int fd, std::string fileName);

	int m_fd;
	struct stat m_status;
	std::string m_fileName;
	FileScan m_scan;
};

} // namespace OstrelVDB
