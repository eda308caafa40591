// A points grid clipped to a box. OpenVDB's clipped read of a points tree reads every leaf, pass
// after pass, and then clips the tree: leaves meeting the box stay whole, the others go. The same
// tree is built here from less: the topology's nodes meeting the box, then a stream of the chosen
// leaves' parts alone in OpenVDB's pass order (the shared descriptor given to the first of them,
// each attribute's pages re-packed as pages stored as they are, which OpenVDB's page reader takes
// as written, holding only the chosen arrays' bytes), read by OpenVDB's own Grid::readBuffers,
// then OpenVDB's clip. An array's bytes are those its page handle would have copied out of the
// file's page, and nothing else of a leaf depends on its neighbours, so the grid is the same byte
// for byte; OpenVDB still decodes every array, descriptor and voxel offset itself.
#include "io/ClippedPoints.h"
#include "io/DecodeBuffer.h"
#include "io/LeafBuffers.h"
#include "io/MemoryBudget.h"
#include "io/MemoryStream.h"
#include "io/PointsWalk.h"
#include "io/TopologyDecode.h"
#include "io/TreeWalk.h"
#include "util/TaskHandOff.h"

#include <openvdb/points/PointDataGrid.h>

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace OstrelVDB
{

namespace
{

// Parts this close to each other are read in one call: a few bytes more for a call less.
const uint64_t g_gapBytes = 2048;
// The head is read forwards in steps of this size, so that little is read past it.
const size_t g_headStep = size_t(64) << 10;
// Room beyond the estimate for what the decode allocates besides the grid.
const uint64_t g_decodeSlack = uint64_t(16) << 20;
// What a points leaf holds besides its arrays: its 512 voxel offsets and its own parts.
const uint64_t g_leafBytes = 512 * sizeof(uint32_t) + 256;

// A part of the leaf buffers that a chosen leaf needs: its voxel offsets, an array's own buffer,
// or a page holding some chosen arrays' data; and where its bytes go in the stream.
struct BufferPart
{
	enum class Kind
	{
		Voxels,
		Buffer,
		Page
	};
	Kind kind;
	uint64_t begin, end;
	uint64_t leaf;
	uint32_t attribute, page;
	// Voxels and Buffer: where the bytes go; Page: its slices.
	uint64_t to;
	size_t firstSlice, lastSlice;
};

// A chosen array's bytes in its decoded page, and where they go in the stream.
struct Slice
{
	uint64_t from, bytes, to;
};

// The chosen leaves' stream: the head's parts copied now, the rest placed for their reads.
class ChosenPointsStream
{
  public:
	ChosenPointsStream(const PointsBuffersWalk &walk, Reader &head, uint64_t buffersStart, const std::vector<uint64_t> &chosen,
	                   const Context &context)
	{
		const auto copy = [&](uint64_t begin, uint64_t end)
		{
			const char *bytes = reinterpret_cast<const char *>(head.kept(begin, end, context));
			m_head.insert(m_head.end(), bytes, bytes + (end - begin));
		};
		copy(buffersStart, buffersStart + 2);
		for (const uint64_t leaf : chosen)
		{
			const uint64_t at = walk.offsetSizeStart(leaf, buffersStart);
			copy(at, at + 2);
		}
		// The first chosen leaf after the one whose descriptor the rest share reads it in its place.
		const uint64_t shared = walk.sharedDescriptorLeaf();
		bool sharedGiven = false;
		for (const uint64_t leaf : chosen)
		{
			if (leaf > shared && !sharedGiven)
			{
				copy(walk.headerStart(shared), walk.descriptorEnd(shared));
			}
			sharedGiven = sharedGiven || leaf >= shared;
			copy(walk.headerStart(leaf), walk.headerStart(leaf + 1));
		}
		// Each attribute's chosen paged arrays, a page of the file's at a time, make one page
		// stored as it is, whose header is minus its size.
		std::vector<std::vector<uint64_t>> groupBytes(walk.attributes());
		for (uint32_t i = 0; i < walk.attributes(); ++i)
		{
			forEachPaged(walk, chosen, i,
			             [&](const PointsArray &a, bool startsGroup)
			             {
				             if (startsGroup)
				             {
					             groupBytes[i].push_back(0);
				             }
				             groupBytes[i].back() += a.bytes;
			             });
			for (const uint64_t bytes : groupBytes[i])
			{
				const int32_t header = -int32_t(bytes);
				const char *p = reinterpret_cast<const char *>(&header);
				m_head.insert(m_head.end(), p, p + sizeof(header));
			}
		}

		uint64_t to = m_head.size();
		for (const uint64_t leaf : chosen)
		{
			const uint64_t begin = walk.voxelStart(leaf), end = walk.voxelStart(leaf + 1);
			m_parts.push_back(BufferPart{BufferPart::Kind::Voxels, begin, end, leaf, 0, 0, to, 0, 0});
			to += end - begin;
		}
		for (uint32_t i = 0; i < walk.attributes(); ++i)
		{
			size_t group = 0;
			uint64_t groupTo = 0;
			bool inPage = false;
			uint32_t page = 0;
			size_t pagePart = 0;
			for (const uint64_t leaf : chosen)
			{
				if (i >= walk.arrayCount(leaf))
				{
					continue;
				}
				const PointsArray &a = walk.array(i, leaf);
				if (!a.paged)
				{
					m_parts.push_back(BufferPart{BufferPart::Kind::Buffer, a.begin, a.end, leaf, i, 0, to, 0, 0});
					to += a.end - a.begin;
					continue;
				}
				if (!inPage || a.page != page)
				{
					const PointsPage &stored = walk.pages(i)[a.page];
					m_parts.push_back(
					    BufferPart{BufferPart::Kind::Page, stored.begin, stored.end, leaf, i, a.page, 0, m_slices.size(), m_slices.size()});
					groupTo = to;
					to += groupBytes[i][group++];
					inPage = true;
					page = a.page;
					pagePart = m_parts.size() - 1;
				}
				m_slices.push_back(Slice{a.pageIndex, a.bytes, groupTo});
				groupTo += a.bytes;
				// A page's slices follow each other, whatever buffers lie between its arrays.
				m_parts[pagePart].lastSlice = m_slices.size();
			}
		}
		m_size = to;
		// An attribute whose arrays mix pages and buffers of their own may place a page before a
		// buffer read ahead of it; the reads go in the file's order.
		std::stable_sort(m_parts.begin(), m_parts.end(), [](const BufferPart &a, const BufferPart &b) { return a.begin < b.begin; });
	}

	uint64_t size() const { return m_size; }
	const std::vector<char> &head() const { return m_head; }
	const std::vector<BufferPart> &parts() const { return m_parts; }
	const std::vector<Slice> &slices() const { return m_slices; }

  private:
	// Calls f with each paged array i of the chosen leaves, and whether it is the first chosen
	// one of its page.
	template <typename F> static void forEachPaged(const PointsBuffersWalk &walk, const std::vector<uint64_t> &chosen, uint32_t i, F &&f)
	{
		bool first = true;
		uint32_t page = 0;
		for (const uint64_t leaf : chosen)
		{
			if (i < walk.arrayCount(leaf) && walk.array(i, leaf).paged)
			{
				const PointsArray &a = walk.array(i, leaf);
				f(a, first || a.page != page);
				first = false;
				page = a.page;
			}
		}
	}

	std::vector<char> m_head;
	std::vector<BufferPart> m_parts;
	std::vector<Slice> m_slices;
	uint64_t m_size = 0;
};

void endsWhereNextStarts(const Cursor &c, const BufferPart &part, const Context &context)
{
	if (c.pos() != part.end)
	{
		context.fail("points leaf " + std::to_string(part.leaf) + ": a part ends at offset " + std::to_string(c.pos()) + ", not at " +
		             std::to_string(part.end) + " where the next is placed");
	}
}

// Reads the parts in windows of about windowBytes, walks each and puts its bytes into the stream.
void readParts(const ScannedFile &file, PointsBuffersWalk &walk, const ChosenPointsStream &plan, char *stream, uint64_t windowBytes,
               const Context &context, ReadStatistics &statistics)
{
	const std::vector<BufferPart> &parts = plan.parts();
	for (size_t next = 0; next < parts.size();)
	{
		const uint64_t begin = parts[next].begin;
		uint64_t end = parts[next].end;
		size_t last = next + 1;
		while (last < parts.size() && parts[last].begin - end <= g_gapBytes && parts[last].end - begin <= windowBytes)
		{
			end = parts[last].end;
			++last;
		}
		// A window of its own size: no byte beyond it is read.
		Reader window(file.fd(), file.scan().fileSize, 0);
		window.bytes(begin, end - begin, context);
		statistics.bytesRead += end - begin;
		// The voxel offsets and own buffers here, each walked then copied; the pages, which hold
		// nearly all of the bytes, decoded on TBB's workers.
		std::vector<size_t> pages;
		for (size_t k = next; k < last; ++k)
		{
			const BufferPart &part = parts[k];
			statistics.leafBufferBytes += part.end - part.begin;
			if (part.kind == BufferPart::Kind::Page)
			{
				pages.push_back(k);
				continue;
			}
			Cursor c(window, part.begin, part.end, context);
			if (part.kind == BufferPart::Kind::Voxels)
			{
				walk.walkVoxelOffsets(c, part.leaf);
			}
			else
			{
				walk.walkArrayBuffer(c, part.attribute, part.leaf);
			}
			endsWhereNextStarts(c, part, context);
			std::memcpy(stream + part.to, window.bytes(part.begin, part.end - part.begin, context), part.end - part.begin);
		}
		parallelFor(tbb::blocked_range<size_t>(0, pages.size()),
		            [&](const tbb::blocked_range<size_t> &range)
		            {
			            std::vector<char> page;
			            for (size_t p = range.begin(); p < range.end(); ++p)
			            {
				            const BufferPart &part = parts[pages[p]];
				            Cursor c(window, part.begin, part.end, context);
				            walk.readPage(c, part.attribute, part.page, page);
				            endsWhereNextStarts(c, part, context);
				            for (size_t s = part.firstSlice; s < part.lastSlice; ++s)
				            {
					            const Slice &slice = plan.slices()[s];
					            std::memcpy(stream + slice.to, page.data() + slice.from, slice.bytes);
				            }
			            }
		            });
		next = last;
	}
}

// Whether any paged array holds no bytes: its handle would read a page header of its own at a
// page's end, which a page re-packed without the arrays around it cannot give.
bool hasEmptyPagedArray(const PointsBuffersWalk &walk, uint64_t leafCount)
{
	for (uint64_t leaf = 0; leaf < leafCount; ++leaf)
	{
		for (uint32_t i = 0; i < walk.arrayCount(leaf); ++i)
		{
			if (walk.array(i, leaf).paged && walk.array(i, leaf).bytes == 0)
			{
				return true;
			}
		}
	}
	return false;
}

// Leaves the topology built in nodes meeting the box but which miss it themselves: the clip
// removes them unread, so they are removed before the buffers are read, as background.
void removeLeavesOutside(openvdb::points::PointDataTree &tree, const openvdb::CoordBBox &box)
{
	std::vector<openvdb::Coord> outside;
	for (auto leaf = tree.cbeginLeaf(); leaf; ++leaf)
	{
		if (!box.hasOverlap(leaf->getNodeBoundingBox()))
		{
			outside.push_back(leaf->origin());
		}
	}
	for (const openvdb::Coord &origin : outside)
	{
		tree.addTile(1, origin, tree.background(), false);
	}
}

} // namespace

bool decodeClippedPoints(const ScannedFile &file, size_t treeIndex, openvdb::GridBase &grid, const openvdb::CoordBBox &indexBox,
                         ReadStatistics &statistics, uint64_t windowBytes)
{
	const FileScan &scan = file.scan();
	const GridScan &tree = scan.grids[treeIndex];
	const TreeKind *kind = treeKind(tree.typeName);
	auto *points = dynamic_cast<openvdb::points::PointDataGrid *>(&grid);
	if (!kind || kind->leaf != LeafKind::Points || !points || !scan.hasGridOffsets || tree.blockPos < tree.topologyPos ||
	    tree.treeEnd < tree.blockPos)
	{
		return false;
	}
	Context context{&file.filename(), gridPlace(treeIndex, tree.name)};
	const uint64_t begin = uint64_t(tree.topologyPos), blockPos = uint64_t(tree.blockPos), treeEnd = uint64_t(tree.treeEnd);

	// The topology, read in one piece of its own size and walked there.
	auto topologyReader = std::make_unique<Reader>(file.fd(), scan.fileSize, 0);
	Cursor topology(*topologyReader, begin, blockPos, context);
	topology.need(blockPos - begin, "the topology");
	const char *topologyBytes = reinterpret_cast<const char *>(topologyReader->bytes(begin, blockPos - begin, context));
	TreeWalk treeWalk(topology, *kind, tree.compression, tree.halfFloat);
	treeWalk.topology();
	if (topology.pos() != blockPos)
	{
		context.fail("the topology ends at offset " + std::to_string(topology.pos()) + ", not at the recorded " + std::to_string(blockPos));
	}

	// The head of the leaf buffers, which places every leaf's parts, read forwards and kept.
	Reader head = Reader::keeping(file.fd(), blockPos, treeEnd, g_headStep);
	Cursor buffers(head, blockPos, treeEnd, context);
	PointsBuffersWalk walk(buffers, treeWalk.leafCount());
	if (walk.end() != treeEnd)
	{
		context.fail("the points leaf buffers end at offset " + std::to_string(walk.end()) + ", not at the recorded " +
		             std::to_string(treeEnd));
	}
	if (hasEmptyPagedArray(walk, treeWalk.leafCount()))
	{
		return false;
	}
	statistics.bytesRead += (blockPos - begin) + head.bytesRead();
	statistics.topologyBytes = blockPos - begin;
	statistics.leafBufferBytes += walk.headEnd() - blockPos;

	std::vector<uint64_t> chosen;
	for (size_t i = 0; i < treeWalk.leafCount(); ++i)
	{
		const Coord &o = treeWalk.leafOrigin(i);
		const openvdb::Coord origin(o.x, o.y, o.z);
		if (indexBox.hasOverlap(openvdb::CoordBBox(origin, origin.offsetBy(g_leafDim - 1))))
		{
			chosen.push_back(i);
		}
	}
	statistics.leaves = treeWalk.leafCount();
	statistics.leavesRead = chosen.size();

	const ChosenPointsStream plan(walk, head, blockPos, chosen, context);
	// Copied: the head's bytes are needed no more.
	head.dropBefore(walk.headEnd(), 0);
	// The stream, a window read, then OpenVDB's copies of the arrays in the stream, and the leaves.
	const std::string place = "\"" + shownFileName(file.filename()) + "\": " + context.where;
	checkMemoryFor(place, 2 * plan.size() + windowBytes + chosen.size() * g_leafBytes + g_decodeSlack, memoryHeadroom());
	// Not zeroed first: every byte is written over.
	std::unique_ptr<DecodeBuffer> stream(new DecodeBuffer(std::max<uint64_t>(plan.size(), 1)));
	std::memcpy(stream->data(), plan.head().data(), plan.head().size());
	readParts(file, walk, plan, stream->data(), windowBytes, context, statistics);

	openvdb::io::StreamMetadata::Ptr meta;
	{
		MemoryStreamBuf buffer(topologyBytes, topologyBytes + (blockPos - begin), std::streamoff(begin));
		std::istream is(&buffer);
		tagForGrid(is, scan, tree, grid, meta);
		decodeTopology(grid, is, *meta, topologyBytes, begin, blockPos, tree, context, false, &treeWalk, &indexBox);
		if (!is)
		{
			context.fail("the tree ends early");
		}
	}
	topologyReader.reset();
	removeLeavesOutside(points->tree(), indexBox);
	if (points->tree().leafCount() != chosen.size())
	{
		context.fail("the tree read has " + std::to_string(points->tree().leafCount()) + " leaves meeting the box, its walk " +
		             std::to_string(chosen.size()));
	}

	MemoryStreamBuf buffer(stream->data(), stream->data() + plan.size());
	std::istream is(&buffer);
	tagForGrid(is, scan, tree, grid, meta);
	grid.readBuffers(is);
	if (!is || uint64_t(is.tellg()) != plan.size())
	{
		context.fail("the points leaves read do not end where their parts do");
	}
	stream.reset();
	grid.clip(indexBox);
	return true;
}

} // namespace OstrelVDB
