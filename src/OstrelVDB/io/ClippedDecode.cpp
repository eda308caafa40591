// A grid clipped to a box: its topology read and walked, the buffers of the leaves that meet the
// box placed from the topology's masks and the delayed-load table, read in windows, walked there
// and decoded from there in parallel; then the clip.
#include "io/ClippedDecode.h"
#include "io/ClippedPoints.h"
#include "io/DescriptorBuild.h"
#include "io/GridDecode.h"
#include "io/LeafBuffers.h"
#include "io/MemoryStream.h"
#include "io/TopologyDecode.h"
#include "io/TreeClip.h"
#include "io/TreeWalk.h"
#include "util/TaskHandOff.h"

#include <openvdb/io/Compression.h>
#include <openvdb/openvdb.h>

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace OstrelVDB
{

namespace
{

// Buffers this close to each other are read in one call: a few bytes more for a call less.
const uint64_t g_gapBytes = 2048;

const uint32_t g_chunkCompression = openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ZIP;

// Where each leaf's buffer starts, and where the last ends, from the topology's masks and the
// delayed-load table, without reading a buffer. False when the table lacks what that needs or the
// buffers do not end where the file records: then only reading every buffer finds them.
bool placeBuffers(const TreeWalk &walk, const TreeKind &kind, const GridScan &tree, const DelayedLoadTable &table,
                  std::vector<uint64_t> &offsets)
{
	const size_t count = walk.leafCount();
	const bool compressed = tree.compression & g_chunkCompression;
	const bool maskCompressed = tree.compression & openvdb::io::COMPRESS_ACTIVE_MASK;
	const bool half = tree.halfFloat && kind.halfSize > 0;
	offsets.resize(count + 1);
	uint64_t at = uint64_t(tree.blockPos);
	for (size_t i = 0; i < count; ++i)
	{
		offsets[i] = at;
		at += g_leafValues / 8;
		if (kind.leaf == LeafKind::Bool)
		{
			at += 3 * sizeof(int32_t) + g_leafValues / 8;
			continue;
		}
		if (kind.leaf == LeafKind::Mask)
		{
			at += 3 * sizeof(int32_t);
			continue;
		}
		// Without mask compression the byte changes nothing of what follows it.
		int8_t metadata = 6;
		if (maskCompressed)
		{
			if (table.masks.size() != count || table.masks[i] < 0 || table.masks[i] > 6)
			{
				return false;
			}
			metadata = table.masks[i];
		}
		at += 1;
		at += kind.valueSize * uint64_t(metadata == 5 ? 2 : (metadata == 2 || metadata == 4 ? 1 : 0));
		at += (metadata == 3 || metadata == 4 || metadata == 5) ? g_leafValues / 8 : 0;
		const uint64_t values = (maskCompressed && metadata != 6) ? countOn(walk.leafMask(i), g_leafWords) : g_leafValues;
		if (half && values == 0)
		{
			// OpenVDB's half reader reads nothing for no values.
			continue;
		}
		if (compressed)
		{
			if (table.sizes.size() != count || table.sizes[i] < int64_t(sizeof(int64_t)))
			{
				return false;
			}
			at += uint64_t(table.sizes[i]);
		}
		else
		{
			at += values * (half ? kind.halfSize : kind.valueSize);
		}
	}
	offsets[count] = at;
	return at == uint64_t(tree.treeEnd);
}

// Bytes of the file read in one call, holding the buffers of some of the leaves chosen.
struct Window
{
	std::unique_ptr<Reader> reader;
	uint64_t begin = 0, end = 0;
	const char *bytes = nullptr;
};

// A chosen leaf and the window holding its buffer.
struct Piece
{
	size_t leaf;
	size_t window;
};

// Reads, walks and decodes the buffers of the chosen leaves of a tree whose topology is decoded,
// a batch of windows of about windowBytes at a time.
class ChosenLeavesDecode
{
  public:
	ChosenLeavesDecode(const ScannedFile &file, const GridScan &tree, const Context &context, TreeWalk &walk, const DelayedLoadTable *table,
	                   const std::vector<uint64_t> &offsets, const std::vector<size_t> &chosen, const openvdb::io::StreamMetadata &meta,
	                   const openvdb::CoordBBox &box, uint64_t windowBytes, ReadStatistics &statistics)
	    : m_file(file), m_tree(tree), m_context(context), m_walk(walk), m_table(table), m_offsets(offsets), m_chosen(chosen), m_meta(meta),
	      m_box(box), m_windowBytes(windowBytes), m_statistics(statistics)
	{
	}

	template <typename GridType> void operator()(GridType &grid) const
	{
		using TreeType = typename GridType::TreeType;
		using LeafType = typename TreeType::LeafNodeType;
		if constexpr (std::is_same_v<GridType, openvdb::points::PointDataGrid> || std::is_same_v<GridType, openvdb::tools::PointIndexGrid>)
		{
			throw std::logic_error("point leaves are read by their own reader");
		}
		else
		{
			// The topology holds only the nodes that meet the box: the chosen leaves are found by origin.
			std::vector<LeafType *> leaves(m_walk.leafCount(), nullptr);
			for (const size_t i : m_chosen)
			{
				const Coord &o = m_walk.leafOrigin(i);
				leaves[i] = grid.tree().probeLeaf(openvdb::Coord(o.x, o.y, o.z));
				if (!leaves[i])
				{
					throw openvdb::IoError("the tree read lacks leaf " + shown(o) + " of its walk");
				}
			}
			for (size_t next = 0; next < m_chosen.size();)
			{
				std::vector<Window> windows;
				std::vector<Piece> pieces;
				next = readBatch(next, windows, pieces);
				parallelFor(tbb::blocked_range<size_t>(0, pieces.size(), 32),
				            [&](const tbb::blocked_range<size_t> &range)
				            {
					            LeafBufferStream stream(m_file.scan(), m_tree, m_meta, grid);
					            size_t current = std::numeric_limits<size_t>::max();
					            for (size_t p = range.begin(); p < range.end(); ++p)
					            {
						            if (pieces[p].window != current)
						            {
							            current = pieces[p].window;
							            const Window &w = windows[current];
							            stream.setBytes(w.bytes, w.begin, w.end);
						            }
						            stream.read(*leaves[pieces[p].leaf], pieces[p].leaf, m_offsets);
					            }
				            });
			}
			// Leaves not read lie outside the box: the clip removes them unseen.
			clipGrid(grid, m_box);
		}
	}

  private:
	// Reads and walks windows from the chosen leaf at next on, until they hold about windowBytes;
	// returns the first chosen leaf left for the next batch.
	size_t readBatch(size_t next, std::vector<Window> &windows, std::vector<Piece> &pieces) const
	{
		uint64_t batchBytes = 0;
		while (next < m_chosen.size() && batchBytes < m_windowBytes)
		{
			Window w;
			w.begin = m_offsets[m_chosen[next]];
			w.end = m_offsets[m_chosen[next] + 1];
			size_t last = next + 1;
			while (last < m_chosen.size() && m_offsets[m_chosen[last]] - w.end <= g_gapBytes &&
			       m_offsets[m_chosen[last] + 1] - w.begin <= m_windowBytes)
			{
				w.end = m_offsets[m_chosen[last] + 1];
				++last;
			}
			// A window of its own size: no byte beyond it is read.
			w.reader = std::make_unique<Reader>(m_file.fd(), m_file.scan().fileSize, 0);
			w.bytes = reinterpret_cast<const char *>(w.reader->bytes(w.begin, w.end - w.begin, m_context));
			for (size_t k = next; k < last; ++k)
			{
				const size_t i = m_chosen[k];
				Cursor c(*w.reader, m_offsets[i], m_offsets[i + 1], m_context);
				m_walk.setCursor(c);
				m_walk.leafBuffer(i, m_table);
				if (c.pos() != m_offsets[i + 1])
				{
					m_context.fail("the buffer of leaf " + shown(m_walk.leafOrigin(i)) + " ends at offset " + std::to_string(c.pos()) +
					               ", not where the delayed-load table places the next");
				}
				pieces.push_back({i, windows.size()});
			}
			batchBytes += w.end - w.begin;
			m_statistics.bytesRead += w.end - w.begin;
			windows.push_back(std::move(w));
			next = last;
		}
		return next;
	}

	const ScannedFile &m_file;
	const GridScan &m_tree;
	const Context &m_context;
	TreeWalk &m_walk;
	const DelayedLoadTable *m_table;
	const std::vector<uint64_t> &m_offsets;
	const std::vector<size_t> &m_chosen;
	const openvdb::io::StreamMetadata &m_meta;
	const openvdb::CoordBBox &m_box;
	uint64_t m_windowBytes;
	ReadStatistics &m_statistics;
};

// Whether the buffers of a tree can be found from its topology: a tree of the walk's known
// layouts in a file that records where its buffers start and end.
bool placeable(const FileScan &scan, const GridScan &tree, const TreeKind *kind)
{
	return kind && buffersWalkable(*kind) && scan.hasGridOffsets && tree.blockPos >= tree.topologyPos && tree.treeEnd >= tree.blockPos;
}

// Reads into grid (a fresh descriptor of the grid at treeIndex) the topology and the buffers of
// the leaves meeting indexBox, and clips it. False, having decoded nothing, when the buffers
// cannot be placed without reading them all.
bool decodeClippedTree(const ScannedFile &file, size_t treeIndex, openvdb::GridBase &grid, const openvdb::CoordBBox &indexBox,
                       ReadStatistics &statistics, uint64_t windowBytes)
{
	const FileScan &scan = file.scan();
	const GridScan &tree = scan.grids[treeIndex];
	const TreeKind *kind = treeKind(tree.typeName);
	if (!placeable(scan, tree, kind))
	{
		return false;
	}
	Context context{&file.filename(), gridPlace(treeIndex, tree.name)};
	const uint64_t begin = uint64_t(tree.topologyPos), blockPos = uint64_t(tree.blockPos);

	// The topology, read in one piece of its own size and walked there.
	auto topologyReader = std::make_unique<Reader>(file.fd(), scan.fileSize, 0);
	Cursor topology(*topologyReader, begin, blockPos, context);
	topology.need(blockPos - begin, "the topology");
	const char *topologyBytes = reinterpret_cast<const char *>(topologyReader->bytes(begin, blockPos - begin, context));
	statistics.bytesRead += blockPos - begin;
	statistics.topologyBytes = blockPos - begin;
	TreeWalk walk(topology, *kind, tree.compression, tree.halfFloat);
	walk.topology();
	if (topology.pos() != blockPos)
	{
		context.fail("the topology ends at offset " + std::to_string(topology.pos()) + ", not at the recorded " + std::to_string(blockPos));
	}

	DelayedLoadTable table;
	const bool tableApplies = tree.hasDelayedLoadTable && kind->leaf == LeafKind::Values;
	if (tableApplies)
	{
		Reader tableReader(file.fd(), scan.fileSize, tree.delayedLoadBytes);
		Cursor entry(tableReader, uint64_t(tree.delayedLoadPos), uint64_t(tree.delayedLoadPos) + tree.delayedLoadBytes, context);
		readDelayedLoadTable(entry, tree.delayedLoadBytes, &table);
		statistics.bytesRead += tree.delayedLoadBytes;
		statistics.tableBytes = tree.delayedLoadBytes;
		if (table.count != walk.leafCount())
		{
			context.fail("the topology has " + std::to_string(walk.leafCount()) + " leaves, the delayed-load table " +
			             std::to_string(table.count));
		}
		if (table.count > 0 && (tree.compression & g_chunkCompression) && !table.hasSizes)
		{
			context.fail("the delayed-load table of a compressed grid records no chunk sizes");
		}
	}
	std::vector<uint64_t> offsets;
	if (!placeBuffers(walk, *kind, tree, table, offsets))
	{
		return false;
	}

	std::vector<size_t> chosen;
	for (size_t i = 0; i < walk.leafCount(); ++i)
	{
		const Coord &o = walk.leafOrigin(i);
		const openvdb::Coord origin(o.x, o.y, o.z);
		if (indexBox.hasOverlap(openvdb::CoordBBox(origin, origin.offsetBy(g_leafDim - 1))))
		{
			chosen.push_back(i);
			statistics.leafBufferBytes += offsets[i + 1] - offsets[i];
		}
	}
	statistics.leaves = walk.leafCount();
	statistics.leavesRead = chosen.size();

	openvdb::io::StreamMetadata::Ptr meta;
	{
		MemoryStreamBuf buffer(topologyBytes, topologyBytes + (blockPos - begin), std::streamoff(begin));
		std::istream is(&buffer);
		tagForGrid(is, scan, tree, grid, meta);
		decodeTopology(grid, is, *meta, topologyBytes, begin, blockPos, tree, context, false, &walk, &indexBox);
		if (!is)
		{
			context.fail("the tree ends early");
		}
	}
	// Decoded: only the walk's record of the topology is needed from here on.
	topologyReader.reset();

	const DelayedLoadTable *applied = tableApplies && table.count > 0 ? &table : nullptr;
	ChosenLeavesDecode decode(file, tree, context, walk, applied, offsets, chosen, *meta, indexBox, windowBytes, statistics);
	grid.apply<openvdb::GridTypes>(decode);
	return true;
}

} // namespace

openvdb::GridBase::Ptr decodeClippedGrid(const ScannedFile &file, size_t index, const openvdb::BBoxd &worldBox, ReadStatistics *statistics,
                                         uint64_t windowBytes)
{
	const FileScan &scan = file.scan();
	const GridScan &requested = scan.grids.at(index);
	const size_t treeIndex = requested.instanceParent.empty() ? index : scan.indexOfUniqueName(requested.instanceParent);
	if (treeIndex >= scan.grids.size())
	{
		throw openvdb::KeyError("missing instance parent \"" + requested.instanceParent + "\" for grid " + requested.uniqueName);
	}
	const GridScan &tree = scan.grids[treeIndex];
	ReadStatistics counted;
	// What reading the tree whole takes from the file.
	const auto wholeRead = [&](const openvdb::GridBase &read)
	{
		counted.wholeTreeRead = true;
		counted.bytesRead += uint64_t(tree.treeEnd - tree.topologyPos) + tree.delayedLoadBytes;
		counted.topologyBytes = tree.blockPos > tree.topologyPos ? uint64_t(tree.blockPos - tree.topologyPos) : 0;
		counted.leaves = counted.leavesRead = read.baseTree().leafCount();
	};

	openvdb::GridBase::Ptr grid;
	// As OpenVDB's reader: a box that is not sorted clips nothing.
	if (!worldBox.isSorted())
	{
		grid = decodeGrid(file, index, windowBytes);
		wholeRead(*grid);
	}
	else
	{
		grid = buildDescriptor(scan, index);
		// An instance is clipped to the box in its own index space, its parent's tree read so.
		const openvdb::CoordBBox indexBox = grid->constTransform().worldToIndexNodeCentered(worldBox);
		tbb::this_task_arena::isolate(
		    [&]
		    {
			    const openvdb::GridBase::Ptr treeGrid = treeIndex == index ? grid : buildDescriptor(scan, treeIndex);
			    if (decodeClippedTree(file, treeIndex, *treeGrid, indexBox, counted, windowBytes) ||
			        decodeClippedPoints(file, treeIndex, *treeGrid, indexBox, counted, windowBytes))
			    {
				    if (treeGrid != grid)
				    {
					    grid->setTree(treeGrid->baseTreePtr());
				    }
				    return;
			    }
			    grid = decodeGrid(file, index, windowBytes);
			    wholeRead(*grid);
			    clipGrid(*grid, indexBox);
		    });
	}
	if (statistics)
	{
		*statistics = counted;
	}
	return grid;
}

} // namespace OstrelVDB
