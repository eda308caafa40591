// What a read of part of a grid took from its file: the bytes and the leaves.
#pragma once

#include <cstdint>

namespace OstrelVDB
{

/// What VDBObject::readGrid read from the file for a grid clipped to a box; all zero when the
/// grid came from memory.
struct ReadStatistics
{
	/// Every byte read from the file for this grid: its topology, its delayed-load table and the
	/// leaf buffers read (with the few bytes between neighbouring buffers read in one go).
	uint64_t bytesRead = 0;
	/// Of those, the topology's, and the delayed-load table's (each leaf's buffer size, read to
	/// place the buffers without reading them).
	uint64_t topologyBytes = 0;
	uint64_t tableBytes = 0;
	/// The size of the buffers of the leaves read: what the box needs of the leaf buffers (the
	/// bytes read beyond the topology and the table exceed it by the gaps read over). For a points
	/// grid: the head of its buffers, read whole (every leaf's descriptor and array headers, every
	/// page header), the chosen leaves' voxel offsets and arrays, and every page, whole, holding
	/// some of their data.
	uint64_t leafBufferBytes = 0;
	/// The leaves whose buffers were read and decoded, and the leaves of the whole tree.
	uint64_t leavesRead = 0;
	uint64_t leaves = 0;
	/// True when the grid's whole tree was read: a box that is not sorted clips nothing, and a
	/// tree whose buffers cannot be found without reading them all (point indices, a host's grid
	/// types, a file written without offsets) is read whole before it is clipped.
	bool wholeTreeRead = false;
};

} // namespace OstrelVDB
