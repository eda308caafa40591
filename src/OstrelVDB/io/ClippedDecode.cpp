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

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace OstrelVDB
{

namespace
{

// Buffers this close to each other are read in one call: a few bytes more for a call less.
const uint64_t g_gapBytes = 2048;

const uint32_t g_chunkCompression = openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ZIP;

// Whether placing a leaf's buffer takes its count of values: values stored raw, or half floats,
// of which a leaf without one stores no chunk at all. A compressed chunk's size is in the table.
bool placementCountsValues(const TreeKind &kind, const GridScan &tree)
{
	const bool compressed = tree.compression & g_chunkCompression;
	const bool maskCompressed = tree.compression & openvdb::io::COMPRESS_ACTIVE_MASK;
	const bool half = tree.halfFloat && kind.halfSize > 0;
	return kind.leaf == LeafKind::Values && maskCompressed && (!compressed || half);
}

// Where the buffer of each leaf the walk kept starts and ends (pairs in extents), from the
// topology's masks and the delayed-load table, without reading a buffer. False when the table
// lacks what that needs or the buffers do not end where the file records: then only reading every
// buffer finds them.
bool placeBuffers(const TreeWalk &walk, const TreeKind &kind, const GridScan &tree, const DelayedLoadTable &table,
                  std::vector<std::pair<uint64_t, uint64_t>> &extents)
{
	const size_t count = walk.leafCount();
	const bool compressed = tree.compression & g_chunkCompression;
	const bool maskCompressed = tree.compression & openvdb::io::COMPRESS_ACTIVE_MASK;
	const bool half = tree.halfFloat && kind.halfSize > 0;
	const bool counted = placementCountsValues(kind, tree);
	if (kind.leaf == LeafKind::Values && ((maskCompressed && table.masks.size() != count) || (compressed && table.sizes.size() != count)))
	{
		return false;
	}
	const size_t kept = walk.keptLeafCount();
	extents.clear();
	extents.reserve(kept);
	size_t nextKept = kept > 0 ? walk.keptLeaf(0) : count;
	uint64_t at = uint64_t(tree.blockPos);
	for (size_t i = 0; i < count; ++i)
	{
		uint64_t bytes = g_leafValues / 8;
		if (kind.leaf == LeafKind::Bool)
		{
			bytes += 3 * sizeof(int32_t) + g_leafValues / 8;
		}
		else if (kind.leaf == LeafKind::Mask)
		{
			bytes += 3 * sizeof(int32_t);
		}
		else
		{
			// Without mask compression the byte changes nothing of what follows it.
			int8_t metadata = 6;
			if (maskCompressed)
			{
				if (table.masks[i] < 0 || table.masks[i] > 6)
				{
					return false;
				}
				metadata = table.masks[i];
			}
			bytes += 1;
			bytes += kind.valueSize * uint64_t(metadata == 5 ? 2 : (metadata == 2 || metadata == 4 ? 1 : 0));
			bytes += (metadata == 3 || metadata == 4 || metadata == 5) ? g_leafValues / 8 : 0;
			const uint64_t values = (counted && metadata != 6) ? walk.leafValueCount(i) : g_leafValues;
			if (half && values == 0)
			{
				// OpenVDB's half reader reads nothing for no values.
			}
			else if (compressed)
			{
				if (table.sizes[i] < int64_t(sizeof(int64_t)))
				{
					return false;
				}
				bytes += uint64_t(table.sizes[i]);
			}
			else
			{
				bytes += values * (half ? kind.halfSize : kind.valueSize);
			}
		}
		if (i == nextKept)
		{
			extents.emplace_back(at, at + bytes);
			nextKept = extents.size() < kept ? walk.keptLeaf(extents.size()) : count;
		}
		at += bytes;
	}
	return at == uint64_t(tree.treeEnd);
}

// Bytes of the file read in one call, holding the buffers of some of the leaves chosen.
struct Window
{
	std::unique_ptr<Reader> reader;
	uint64_t begin = 0, end = 0;
	const char *bytes = nullptr;
};

// A kept leaf (its place among the walk's kept leaves) and the window holding its buffer.
struct Piece
{
	size_t kept;
	size_t window;
};

// The windows read at once, and the leaves in them.
struct Batch
{
	std::vector<Window> windows;
	std::vector<Piece> pieces;
};

// Buffers are read in batches of about this many bytes (or the decode's window, when smaller): one
// batch is read while the one before is decoded, so that only the first is read with no decode
// beside it.
const uint64_t g_batchBytes = uint64_t(4) << 20;

// Reads, walks and decodes the buffers of the leaves the walk kept, those meeting the box, of a
// tree whose topology is decoded, a batch of windows at a time.
class ChosenLeavesDecode
{
  public:
	ChosenLeavesDecode(const ScannedFile &file, const GridScan &tree, const Context &context, TreeWalk &walk, const DelayedLoadTable *table,
	                   const std::vector<std::pair<uint64_t, uint64_t>> &extents, const openvdb::io::StreamMetadata &meta,
	                   const openvdb::CoordBBox &box, uint64_t windowBytes, ReadStatistics &statistics)
	    : m_file(file), m_tree(tree), m_context(context), m_walk(walk), m_table(table), m_extents(extents), m_meta(meta), m_box(box),
	      m_batchBytes(std::min(windowBytes, g_batchBytes)), m_statistics(statistics)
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
			// The topology holds only the nodes that meet the box: the kept leaves are found by origin.
			const size_t kept = m_walk.keptLeafCount();
			std::vector<LeafType *> leaves(kept, nullptr);
			for (size_t k = 0; k < kept; ++k)
			{
				const Coord &o = m_walk.leafOrigin(k);
				leaves[k] = grid.tree().probeLeaf(openvdb::Coord(o.x, o.y, o.z));
				if (!leaves[k])
				{
					throw openvdb::IoError("the tree read lacks leaf " + shown(o) + " of its walk");
				}
			}
			// Each batch is decoded while the next is read and walked, on the thread that takes the
			// range's first index (the caller's, which starts there). A failure of that read is
			// thrown once the batch before it is decoded, as a read after the decode would throw it.
			Batch current;
			size_t next = readBatch(0, current);
			while (!current.pieces.empty())
			{
				Batch following;
				size_t after = next;
				std::exception_ptr readFailure;
				const size_t ahead = next < kept ? 1 : 0;
				parallelFor(tbb::blocked_range<size_t>(0, ahead + current.pieces.size(), 32),
				            [&](const tbb::blocked_range<size_t> &range)
				            {
					            size_t p = range.begin();
					            if (ahead && p == 0)
					            {
						            try
						            {
							            after = readBatch(next, following);
						            }
						            catch (...)
						            {
							            readFailure = std::current_exception();
						            }
						            ++p;
					            }
					            if (p == range.end())
					            {
						            return;
					            }
					            LeafBufferStream stream(m_file.scan(), m_tree, m_meta, grid);
					            size_t window = std::numeric_limits<size_t>::max();
					            for (; p < range.end(); ++p)
					            {
						            const Piece &piece = current.pieces[p - ahead];
						            if (piece.window != window)
						            {
							            window = piece.window;
							            const Window &w = current.windows[window];
							            stream.setBytes(w.bytes, w.begin, w.end);
						            }
						            const std::pair<uint64_t, uint64_t> &extent = m_extents[piece.kept];
						            stream.read(*leaves[piece.kept], m_walk.keptLeaf(piece.kept), extent.first, extent.second);
					            }
				            });
				if (readFailure)
				{
					std::rethrow_exception(readFailure);
				}
				current = std::move(following);
				next = after;
			}
			// Leaves not read lie outside the box: the clip removes them unseen.
			clipGrid(grid, m_box);
		}
	}

  private:
	// Reads and walks windows from the kept leaf at next on, until they hold about a batch's bytes;
	// returns the first kept leaf left for the next batch.
	size_t readBatch(size_t next, Batch &batch) const
	{
		std::vector<Window> &windows = batch.windows;
		std::vector<Piece> &pieces = batch.pieces;
		const size_t kept = m_walk.keptLeafCount();
		uint64_t batchBytes = 0;
		while (next < kept && batchBytes < m_batchBytes)
		{
			Window w;
			w.begin = m_extents[next].first;
			w.end = m_extents[next].second;
			size_t last = next + 1;
			while (last < kept && m_extents[last].first - w.end <= g_gapBytes && m_extents[last].second - w.begin <= m_batchBytes)
			{
				w.end = m_extents[last].second;
				++last;
			}
			// A window of its own size: no byte beyond it is read.
			w.reader = std::make_unique<Reader>(m_file.fd(), m_file.scan().fileSize, 0);
			w.bytes = reinterpret_cast<const char *>(w.reader->bytes(w.begin, w.end - w.begin, m_context));
			for (size_t k = next; k < last; ++k)
			{
				Cursor c(*w.reader, m_extents[k].first, m_extents[k].second, m_context);
				m_walk.setCursor(c);
				m_walk.leafBuffer(k, m_table);
				if (c.pos() != m_extents[k].second)
				{
					m_context.fail("the buffer of leaf " + shown(m_walk.leafOrigin(k)) + " ends at offset " + std::to_string(c.pos()) +
					               ", not where the delayed-load table places the next");
				}
				pieces.push_back({k, windows.size()});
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
	const std::vector<std::pair<uint64_t, uint64_t>> &m_extents;
	const openvdb::io::StreamMetadata &m_meta;
	const openvdb::CoordBBox &m_box;
	uint64_t m_batchBytes;
	ReadStatistics &m_statistics;
};

// A topology this large is read in pieces of at least this many bytes, in parallel: the copy out
// of the page cache, and the faults of fresh pages, are most of its read.
const uint64_t g_topologyPieceBytes = uint64_t(4) << 20;

// Reads the n bytes at pos into memory, with alongside (when set) run meanwhile; in pieces, on
// several threads, when n is large.
void readAlongside(const ScannedFile &file, uint64_t pos, uint64_t n, unsigned char *memory, const Context &context,
                   const std::function<void()> &alongside)
{
	const size_t pieces = size_t(std::max<uint64_t>(
	    1, std::min<uint64_t>(n / g_topologyPieceBytes, uint64_t(std::max(1, tbb::this_task_arena::max_concurrency())))));
	const auto readPiece = [&](size_t j)
	{
		const uint64_t from = n * j / pieces, to = n * (j + 1) / pieces;
		readFully(file.fd(), pos + from, to - from, memory + from, context);
	};
	if (pieces == 1)
	{
		readPiece(0);
		if (alongside)
		{
			alongside();
		}
		return;
	}
	// The pieces' failures are thrown in the file's order, whichever thread saw one first.
	std::vector<std::exception_ptr> failures(pieces);
	parallelFor(tbb::blocked_range<size_t>(0, pieces + (alongside ? 1 : 0), 1),
	            [&](const tbb::blocked_range<size_t> &range)
	            {
		            for (size_t j = range.begin(); j < range.end(); ++j)
		            {
			            if (j == pieces)
			            {
				            alongside();
				            continue;
			            }
			            try
			            {
				            readPiece(j);
			            }
			            catch (...)
			            {
				            failures[j] = std::current_exception();
			            }
		            }
	            });
	for (const std::exception_ptr &failure : failures)
	{
		if (failure)
		{
			std::rethrow_exception(failure);
		}
	}
}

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

	// The topology, read in pieces side by side with the delayed-load table's read and decode,
	// and walked once it is all read. What the table's read throws is thrown where a read of it
	// after the walk would have thrown it, so that a damaged topology is reported first.
	DelayedLoadTable table;
	const bool tableApplies = tree.hasDelayedLoadTable && kind->leaf == LeafKind::Values;
	std::exception_ptr tableFailure;
	const auto readTable = [&]
	{
		try
		{
			Reader tableReader(file.fd(), scan.fileSize, tree.delayedLoadBytes);
			Cursor entry(tableReader, uint64_t(tree.delayedLoadPos), uint64_t(tree.delayedLoadPos) + tree.delayedLoadBytes, context);
			readDelayedLoadTable(entry, tree.delayedLoadBytes, &table);
		}
		catch (...)
		{
			tableFailure = std::current_exception();
		}
	};
	std::unique_ptr<unsigned char[]> topologyMemory(new unsigned char[std::max<uint64_t>(blockPos - begin, 1)]);
	readAlongside(file, begin, blockPos - begin, topologyMemory.get(), context, tableApplies ? readTable : std::function<void()>());
	const char *topologyBytes = reinterpret_cast<const char *>(topologyMemory.get());
	Reader topologyReader(topologyMemory.get(), begin, blockPos - begin);
	Cursor topology(topologyReader, begin, blockPos, context);
	statistics.bytesRead += blockPos - begin;
	statistics.topologyBytes = blockPos - begin;
	TreeWalk walk(topology, *kind, tree.compression, tree.halfFloat);
	// Only the leaves meeting the box are read: the walk records no other leaf's mask.
	walk.keepLeavesMeeting(indexBox, placementCountsValues(*kind, tree));
	walk.topology(blockPos);
	if (topology.pos() != blockPos)
	{
		context.fail("the topology ends at offset " + std::to_string(topology.pos()) + ", not at the recorded " + std::to_string(blockPos));
	}

	if (tableApplies)
	{
		if (tableFailure)
		{
			std::rethrow_exception(tableFailure);
		}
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
	std::vector<std::pair<uint64_t, uint64_t>> extents;
	if (!placeBuffers(walk, *kind, tree, table, extents))
	{
		return false;
	}
	for (const std::pair<uint64_t, uint64_t> &extent : extents)
	{
		statistics.leafBufferBytes += extent.second - extent.first;
	}
	statistics.leaves = walk.leafCount();
	statistics.leavesRead = walk.keptLeafCount();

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
	topologyMemory.reset();

	const DelayedLoadTable *applied = tableApplies && table.count > 0 ? &table : nullptr;
	ChosenLeavesDecode decode(file, tree, context, walk, applied, extents, *meta, indexBox, windowBytes, statistics);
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
