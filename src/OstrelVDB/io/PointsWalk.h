// The walk of a points grid's leaf buffers, before OpenVDB reads what it trusts in them.
#pragma once

#include "io/FileRegion.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace OstrelVDB
{

/// Walks the leaf buffers of a points grid (OpenVDB's PointDataGrid) of leafCount leaves from
/// c's position, pass after pass as OpenVDB reads them: the pass count, each leaf's attribute
/// descriptor and array headers, every page header of the paged arrays and each handle's place
/// in its page, the voxel offsets (decoded, as OpenVDB's own validation of a leaf wants them),
/// and every array's data against its recorded size. Leaves c after the last buffer; with
/// checkEnd, that must be c's end. With decodeData, every compressed array and page is decoded
/// once, into scratch memory, to see that it decodes; else no attribute value is. Returns about
/// what the leaves' decoded arrays take in memory.
/// @throw openvdb::IoError through c naming the file, the grid and what is wrong.
uint64_t walkPointsBuffers(Cursor &c, uint64_t leafCount, bool checkEnd, bool decodeData = false);

/// What one array's header promises of its data, and where that lies.
struct PointsArray
{
	/// The recorded byte count after the flags and the size: what OpenVDB reads, or what its
	/// page handle covers.
	uint64_t bytes = 0;
	/// What the array holds once read.
	uint64_t dataBytes = 0;
	uint32_t size = 0;
	bool uniform = false, paged = false;
	/// For a paged array: its page, where its handle starts in it, and whether its handle read
	/// that page's header.
	uint32_t page = 0;
	uint64_t pageIndex = 0;
	bool startsPage = false;
	/// Where its own buffer lies in the data pass (empty for a paged array).
	uint64_t begin = 0, end = 0;
};

/// One page of a paged attribute.
struct PointsPage
{
	/// As its header records them: blosc's size (or minus the size of a page stored as it is),
	/// and the size of its data.
	int32_t compressed;
	uint32_t uncompressed;
	/// Where its stored bytes lie in the data pass.
	uint64_t begin = 0, end = 0;
};

class PointsWalk;

/// The leaf buffers of a points grid walked in parts, for a read of some of its leaves: first
/// their head (the pass count, the voxel offset sizes, every leaf's descriptor and array headers,
/// every page header), which places every other part; then any leaf's voxel offsets, own array
/// buffers and pages, each from a cursor of its own.
class PointsBuffersWalk
{
  public:
	/// Walks the head of leafCount leaves' buffers at c, leaving c after it, and places the rest.
	/// @throw openvdb::IoError through c naming what is wrong, also when the parts run past c's end.
	PointsBuffersWalk(Cursor &c, uint64_t leafCount);
	~PointsBuffersWalk();

	uint16_t passes() const;
	uint32_t attributes() const;
	/// Where the head ends, and where the buffers end as their parts place them.
	uint64_t headEnd() const { return m_headEnd; }
	uint64_t end() const { return m_end; }
	uint64_t arrayCount(uint64_t leaf) const;
	const PointsArray &array(uint32_t i, uint64_t leaf) const;
	const std::vector<PointsPage> &pages(uint32_t i) const;
	/// Where the leaf's voxel offset size lies, in the first pass.
	uint64_t offsetSizeStart(uint64_t leaf, uint64_t buffersStart) const { return buffersStart + 2 + 2 * leaf; }
	/// The leaf's part of the descriptor pass, [headerStart(leaf), headerStart(leaf + 1)): its own
	/// descriptor up to descriptorEnd(leaf) (none once one is shared), then its array headers.
	uint64_t headerStart(uint64_t leaf) const;
	uint64_t descriptorEnd(uint64_t leaf) const;
	/// The leaf whose descriptor every later leaf shares, or the leaf count when none is.
	uint64_t sharedDescriptorLeaf() const;
	/// The leaf's value mask and voxel offsets, [voxelStart(leaf), voxelStart(leaf + 1)).
	uint64_t voxelStart(uint64_t leaf) const;

	/// Walks the leaf's voxel offsets at c, at voxelStart(leaf).
	/// @throw openvdb::IoError through c.
	void walkVoxelOffsets(Cursor &c, uint64_t leaf);
	/// Walks the own buffer of array i of the leaf at c, at its begin, decoding it once.
	/// @throw openvdb::IoError through c.
	void walkArrayBuffer(Cursor &c, uint32_t i, uint64_t leaf);
	/// Walks page p of attribute i at c, at its begin, and decodes it into out; from several
	/// threads at once, each with a cursor of its own.
	/// @throw openvdb::IoError through c.
	void readPage(Cursor &c, uint32_t i, uint32_t p, std::vector<char> &out) const;

  private:
	std::unique_ptr<PointsWalk> m_walk;
	uint64_t m_headEnd = 0, m_end = 0;
};

} // namespace OstrelVDB
