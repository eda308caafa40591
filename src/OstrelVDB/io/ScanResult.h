// What the scan found of a .vdb file: where each grid's descriptor and tree lie, and the
// descriptor bytes kept for later builds. Plain records, shared by the scan and the walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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
	/// The descriptor's entry as recorded, descriptorPos up to headerPos: the names and offsets.
	std::string entryBytes;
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
	/// Where the values of delayed-load tables named "file_delayed_load" lie in the file, which
	/// those bytes leave out: (position, size) in file order.
	std::vector<std::pair<int64_t, uint32_t>> droppedValues;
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
	/// The "class" entry when it is a string (fog volume, level set...), else empty.
	std::string gridClass;
	/// The active voxel count it records (file_voxel_count), when that entry is an int64.
	bool hasRecordedVoxelCount = false;
	int64_t recordedVoxelCount = 0;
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
	/// The header as recorded, from the magic number through the UUID; the file metadata follows.
	std::string headerBytes;
	/// The file-level metadata as recorded (a MetaMap's serialisation), for OpenVDB's own reader.
	std::string metadataBytes;
	std::vector<GridScan> grids;
	/// Every grid's descriptor bytes, one after the other (see GridScan::descriptorOffset).
	std::vector<char> descriptorBytes;

	/// The index of the grid with that unique name, or grids.size().
	size_t indexOfUniqueName(const std::string &uniqueName) const;
	/// The grids' indices in the order OpenVDB's file reader lists them: by name, then in file
	/// order; a streamed file in file order. Of several grids of one name, a table filled in this
	/// order keeps the one OpenVDB's reader gives last.
	std::vector<size_t> readerOrder() const;
};

} // namespace OstrelVDB
