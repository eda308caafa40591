// Leaf buffers decoded from bytes already read and walked: each leaf's own readBuffers over a
// stream tagged as OpenVDB's file reader tags it, held to where the walk found each buffer to end.
#pragma once

#include "io/FileScan.h"
#include "io/MemoryStream.h"

#include <openvdb/Exceptions.h>
#include <openvdb/Grid.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace OstrelVDB
{

/// Tags the grid's stream as OpenVDB's Archive::readGrid does before the topology, with fresh
/// stream metadata put into meta. The stream refers to meta itself, the shared pointer (as
/// OpenVDB's io::setStreamMetadataPtr keeps it), so meta must outlive every read of is.
void tagForGrid(std::istream &is, const FileScan &scan, const GridScan &tree, const openvdb::GridBase &grid,
                openvdb::io::StreamMetadata::Ptr &meta);

/// The tree's leaves in the topology's order, which the walk's leaf numbers follow.
/// @throw openvdb::IoError when the tree has another count of leaves than the walk found.
template <typename TreeType> std::vector<typename TreeType::LeafNodeType *> treeLeaves(TreeType &tree, size_t walkedCount)
{
	std::vector<typename TreeType::LeafNodeType *> leaves;
	leaves.reserve(walkedCount);
	tree.getNodes(leaves);
	if (leaves.size() != walkedCount)
	{
		throw openvdb::IoError("the tree read has " + std::to_string(leaves.size()) + " leaves, its walk " + std::to_string(walkedCount));
	}
	return leaves;
}

/// A stream over leaf buffers in memory, for one task: readBuffers counts leaves in the stream's
/// metadata, so tasks never share one.
class LeafBufferStream
{
  public:
	/// Tagged from meta (what tagForGrid gave the topology's stream) for the grid's leaves.
	template <typename GridType>
	LeafBufferStream(const FileScan &scan, const GridScan &tree, const openvdb::io::StreamMetadata &meta, const GridType &grid)
	    : m_stream(nullptr), m_fromHalf(grid.saveFloatAsHalf())
	{
		tag(scan, tree, meta, grid.getGridClass(), &grid.tree().background());
	}

	/// Reads from now on over [bytes, bytes + (end - begin)), which stood at begin in the file.
	void setBytes(const char *bytes, uint64_t begin, uint64_t end);

	/// Leaf i's buffer, which the walk found in [offsets[i], offsets[i + 1]), into leaf.
	/// @throw openvdb::IoError when OpenVDB's reader stops elsewhere; whatever it throws.
	template <typename LeafType> void read(LeafType &leaf, size_t i, const std::vector<uint64_t> &offsets)
	{
		read(leaf, i, offsets[i], offsets[i + 1]);
	}

	/// Leaf i's buffer, which the walk found in [begin, end), into leaf.
	/// @throw openvdb::IoError when OpenVDB's reader stops elsewhere; whatever it throws.
	template <typename LeafType> void read(LeafType &leaf, size_t i, uint64_t begin, uint64_t end)
	{
		m_stream.seekg(std::streamoff(begin));
		leaf.readBuffers(m_stream, m_fromHalf);
		if (!m_stream || uint64_t(m_stream.tellg()) != end)
		{
			throw openvdb::IoError("leaf " + std::to_string(i) + "'s buffer does not end where its walk ends");
		}
	}

  private:
	void tag(const FileScan &scan, const GridScan &tree, const openvdb::io::StreamMetadata &meta, openvdb::GridClass gridClass,
	         const void *background);

	openvdb::io::StreamMetadata::Ptr m_meta;
	std::unique_ptr<MemoryStreamBuf> m_buffer;
	std::istream m_stream;
	bool m_fromHalf;
};

} // namespace OstrelVDB
