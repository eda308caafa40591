// The walk of a grid's tree: the layouts of the registered tree types, and the walk of one grid.
#include "io/TreeWalk.h"
#include "io/DelayedLoadTable.h"
#include "io/PointsWalk.h"

#include <openvdb/Exceptions.h>
#include <openvdb/io/Compression.h>
#include <openvdb/points/StreamCompression.h>

#include <limits>

namespace OstrelVDB
{

const TreeKind g_treeKinds[] = {
    {"Tree_float_5_4_3", 4, 2, LeafKind::Values},       {"Tree_double_5_4_3", 8, 2, LeafKind::Values},
    {"Tree_int32_5_4_3", 4, 0, LeafKind::Values},       {"Tree_int64_5_4_3", 8, 0, LeafKind::Values},
    {"Tree_vec3i_5_4_3", 12, 0, LeafKind::Values},      {"Tree_vec3s_5_4_3", 12, 6, LeafKind::Values},
    {"Tree_vec3d_5_4_3", 24, 6, LeafKind::Values},      {"Tree_bool_5_4_3", 1, 0, LeafKind::Bool},
    {"Tree_mask_5_4_3", 1, 0, LeafKind::Mask},          {"Tree_ptidx32_5_4_3", 4, 0, LeafKind::PointIndex},
    {"Tree_ptdataidx32_5_4_3", 4, 0, LeafKind::Points},
};

namespace
{

uint32_t countOnPortable(const uint64_t *words, size_t count)
{
	uint32_t on = 0;
	for (size_t i = 0; i < count; ++i)
	{
		on += static_cast<uint32_t>(__builtin_popcountll(words[i]));
	}
	return on;
}

// GCC's and Clang's builtin compiles to a call into the C runtime's table count unless the build
// targets a CPU with the instruction; the same loop compiled for one that has it is chosen at run
// time. (Not a target clone: its resolver runs before a sanitizer's runtime is up, and crashes it.)
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt"))) uint32_t countOnPopcnt(const uint64_t *words, size_t count)
{
	uint32_t on = 0;
	for (size_t i = 0; i < count; ++i)
	{
		on += static_cast<uint32_t>(__builtin_popcountll(words[i]));
	}
	return on;
}

bool hasPopcnt()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("popcnt");
}
#endif

} // namespace

uint32_t countOn(const uint64_t *words, size_t count)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
	static const bool popcnt = hasPopcnt();
	if (popcnt)
	{
		return countOnPopcnt(words, count);
	}
#endif
	return countOnPortable(words, count);
}

// Point leaves hold attribute sets and index lists whose layout is not walked.
bool buffersWalkable(const TreeKind &kind)
{
	return kind.leaf != LeafKind::PointIndex && kind.leaf != LeafKind::Points;
}

const TreeKind *treeKind(const std::string &typeName)
{
	for (const TreeKind &kind : g_treeKinds)
	{
		if (typeName == kind.typeName)
		{
			return &kind;
		}
	}
	return nullptr;
}

std::string gridPlace(size_t index, const std::string &name)
{
	return "grid " + std::to_string(index) + " (\"" + clipped(name) + "\"): ";
}

// The topology at c, then the buffers, which end at or before the cursor's end.
uint64_t walkTree(Reader &reader, Cursor &c, const GridScan &grid, const TreeKind &kind, bool checkBufferEnd,
                  std::vector<uint64_t> *leafOffsets, bool decodePoints, TreeWalkObserver *observer)
{
	TreeWalk walk(c, kind, grid.compression, grid.halfFloat);
	walk.topology(grid.blockPos > 0 ? uint64_t(grid.blockPos) : 0);
	if (grid.blockPos > 0 && c.pos() != uint64_t(grid.blockPos))
	{
		c.fail("the topology ends at offset " + std::to_string(c.pos()) + ", not at the recorded " + std::to_string(grid.blockPos));
	}

	DelayedLoadTable table;
	const bool tableApplies = grid.hasDelayedLoadTable && (kind.leaf == LeafKind::Values || kind.leaf == LeafKind::PointIndex);
	if (tableApplies)
	{
		Cursor entry(reader, uint64_t(grid.delayedLoadPos), uint64_t(grid.delayedLoadPos) + grid.delayedLoadBytes, c.context());
		const uint64_t leafCount = walk.leafCount();
		readDelayedLoadTable(entry, grid.delayedLoadBytes, &table, &leafCount);
		if (table.count > 0 && (grid.compression & (openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ZIP)) && !table.hasSizes)
		{
			c.fail("the delayed-load table of a compressed grid records no chunk sizes");
		}
	}
	if (kind.leaf == LeafKind::Points)
	{
		return walk.decodedNodeBytes() + walkPointsBuffers(c, walk.leafCount(), checkBufferEnd, decodePoints);
	}
	if (!buffersWalkable(kind))
	{
		return walk.decodedNodeBytes();
	}
	const DelayedLoadTable *applied = tableApplies && table.count > 0 ? &table : nullptr;
	if (observer && leafOffsets)
	{
		observer->topologyWalked(walk, c.pos());
	}
	if (!leafOffsets)
	{
		walk.buffers(applied);
	}
	else
	{
		leafOffsets->clear();
		leafOffsets->reserve(walk.leafCount() + 1);
		for (size_t i = 0; i < walk.leafCount(); ++i)
		{
			leafOffsets->push_back(c.pos());
			walk.leafBuffer(i, applied);
			if (observer)
			{
				observer->leafWalked(i, c.pos());
			}
		}
		leafOffsets->push_back(c.pos());
	}
	if (checkBufferEnd && c.pos() != c.end())
	{
		c.fail("the leaf buffers end at offset " + std::to_string(c.pos()) + ", not at the recorded " + std::to_string(c.end()));
	}
	return walk.decodedNodeBytes();
}

void checkTopology(int fd, const FileScan &scan, size_t gridIndex, const std::string &fileName)
{
	if (!scan.hasGridOffsets || gridIndex >= scan.grids.size())
	{
		return;
	}
	const GridScan &requested = scan.grids[gridIndex];
	const size_t treeIndex = requested.instanceParent.empty() ? gridIndex : scan.indexOfUniqueName(requested.instanceParent);
	if (treeIndex >= scan.grids.size())
	{
		return;
	}
	const GridScan &grid = scan.grids[treeIndex];
	const TreeKind *kind = treeKind(grid.typeName);
	if (!kind)
	{
		// A type registered by the host: its layout is not known here.
		return;
	}
	Context context{&fileName, gridPlace(treeIndex, grid.name)};
	Reader reader(fd, scan.fileSize, g_walkWindow);
	Cursor topology(reader, uint64_t(grid.topologyPos), uint64_t(grid.endPos), context);
	walkTree(reader, topology, grid, *kind, true);
}

} // namespace OstrelVDB
