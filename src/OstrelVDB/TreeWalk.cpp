#include "TreeWalk.h"
#include "PointsWalk.h"

#include <openvdb/Exceptions.h>
#include <openvdb/io/Compression.h>
#include <openvdb/points/StreamCompression.h>

#include <limits>

namespace OstrelVDB
{

namespace
{

// A grid's topology and buffers are read in larger steps than its descriptor.

} // namespace

// Blosc's 16-byte header records the uncompressed and compressed sizes, which the decompressor
// trusts. OpenVDB pads buffers under 128 bytes to 128 before compressing them.
void checkBloscHeader(const Cursor &c, const unsigned char *chunk, uint64_t chunkBytes, uint64_t expected, const char *what)
{
	if (chunkBytes < 16)
	{
		c.fail(std::string(what) + ": a blosc chunk of " + std::to_string(chunkBytes) + " bytes is shorter than its header");
	}
	uint32_t uncompressed, compressed;
	std::memcpy(&uncompressed, chunk + 4, 4);
	std::memcpy(&compressed, chunk + 12, 4);
	if (compressed != chunkBytes)
	{
		c.fail(std::string(what) + ": a blosc chunk of " + std::to_string(chunkBytes) + " bytes records " + std::to_string(compressed));
	}
	if (uncompressed != expected && !(expected < 128 && uncompressed == 128))
	{
		c.fail(std::string(what) + ": a blosc chunk decompresses to " + std::to_string(uncompressed) + " bytes, not " +
		       std::to_string(expected));
	}
}

static void decodeBlosc(const Cursor &c, const unsigned char *chunk, uint64_t expected, char *out, const char *what)
{
	// OpenVDB's own decompressor, given room for blosc's overhead and the padding.
	std::vector<char> buffer(std::max<uint64_t>(expected, 128) + 16);
	try
	{
		openvdb::compression::bloscDecompress(buffer.data(), expected, buffer.size(), reinterpret_cast<const char *>(chunk));
	}
	catch (const std::exception &e)
	{
		c.fail(std::string(what) + ": " + clipped(e.what(), 120));
	}
	std::memcpy(out, buffer.data(), expected);
}

// The first 16 bytes of a chunk of n (or all of it when shorter), the cursor moved past the chunk.
static const unsigned char *takeHeader(Cursor &c, uint64_t n, const char *what)
{
	c.need(n, what);
	const uint64_t start = c.pos();
	const unsigned char *header = c.take(std::min<uint64_t>(n, 16), what);
	c.skip(n - (c.pos() - start), what);
	return header;
}

// The layout of OpenVDB's DelayedLoadMetadata value: the leaf count; the per-leaf mask bytes,
// blosc compressed or raw; the per-leaf chunk sizes, likewise, or none. OpenVDB skips whatever
// follows them inside the entry.
void readDelayedLoadTable(Cursor &entry, uint32_t numBytes, DelayedLoadTable *decoded)
{
	DelayedLoadTable table;
	if (numBytes > 0)
	{
		Cursor c(entry.reader(), entry.pos(), entry.pos() + numBytes, entry.context());
		table.count = c.read<uint32_t>("the delayed-load leaf count");
		const uint32_t maskBytes = c.read<uint32_t>("the delayed-load mask size");
		if (maskBytes > 0)
		{
			// Without decoding, only the chunk's header is read.
			const unsigned char *chunk =
			    decoded ? c.take(maskBytes, "the delayed-load masks") : takeHeader(c, maskBytes, "the delayed-load masks");
			checkBloscHeader(c, chunk, maskBytes, table.count, "the delayed-load masks");
			if (decoded)
			{
				table.masks.resize(table.count);
				decodeBlosc(c, chunk, table.count, reinterpret_cast<char *>(table.masks.data()), "the delayed-load masks");
			}
		}
		else
		{
			if (!decoded)
			{
				c.skip(table.count, "the delayed-load masks");
			}
			else
			{
				const unsigned char *raw = c.take(table.count, "the delayed-load masks");
				table.masks.assign(reinterpret_cast<const int8_t *>(raw), reinterpret_cast<const int8_t *>(raw) + table.count);
			}
		}
		const uint32_t sizeBytes = c.read<uint32_t>("the delayed-load chunk-size size");
		const uint64_t rawSizeBytes = uint64_t(table.count) * sizeof(int64_t);
		if (sizeBytes != std::numeric_limits<uint32_t>::max())
		{
			table.hasSizes = true;
			const char *what = "the delayed-load chunk sizes";
			if (sizeBytes > 0)
			{
				const unsigned char *chunk = decoded ? c.take(sizeBytes, what) : takeHeader(c, sizeBytes, what);
				checkBloscHeader(c, chunk, sizeBytes, rawSizeBytes, what);
				if (decoded)
				{
					table.sizes.resize(table.count);
					decodeBlosc(c, chunk, rawSizeBytes, reinterpret_cast<char *>(table.sizes.data()), what);
				}
			}
			else if (!decoded)
			{
				c.skip(rawSizeBytes, what);
			}
			else
			{
				const unsigned char *raw = c.take(rawSizeBytes, what);
				table.sizes.resize(table.count);
				if (rawSizeBytes > 0)
				{
					std::memcpy(table.sizes.data(), raw, rawSizeBytes);
				}
			}
		}
	}
	entry.skip(numBytes, "the delayed-load table");
	if (decoded)
	{
		*decoded = std::move(table);
	}
}

const TreeKind g_treeKinds[] = {
    {"Tree_float_5_4_3", 4, 2, LeafKind::Values},       {"Tree_double_5_4_3", 8, 2, LeafKind::Values},
    {"Tree_int32_5_4_3", 4, 0, LeafKind::Values},       {"Tree_int64_5_4_3", 8, 0, LeafKind::Values},
    {"Tree_vec3i_5_4_3", 12, 0, LeafKind::Values},      {"Tree_vec3s_5_4_3", 12, 6, LeafKind::Values},
    {"Tree_vec3d_5_4_3", 24, 6, LeafKind::Values},      {"Tree_bool_5_4_3", 1, 0, LeafKind::Bool},
    {"Tree_mask_5_4_3", 1, 0, LeafKind::Mask},          {"Tree_ptidx32_5_4_3", 4, 0, LeafKind::PointIndex},
    {"Tree_ptdataidx32_5_4_3", 4, 0, LeafKind::Points},
};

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
void walkTree(Reader &reader, Cursor &c, const GridScan &grid, const TreeKind &kind, bool checkBufferEnd,
              std::vector<uint64_t> *leafOffsets)
{
	TreeWalk walk(c, kind, grid.compression, grid.halfFloat);
	walk.topology();
	if (grid.blockPos > 0 && c.pos() != uint64_t(grid.blockPos))
	{
		c.fail("the topology ends at offset " + std::to_string(c.pos()) + ", not at the recorded " + std::to_string(grid.blockPos));
	}

	DelayedLoadTable table;
	const bool tableApplies = grid.hasDelayedLoadTable && (kind.leaf == LeafKind::Values || kind.leaf == LeafKind::PointIndex);
	if (tableApplies)
	{
		Cursor entry(reader, uint64_t(grid.delayedLoadPos), uint64_t(grid.delayedLoadPos) + grid.delayedLoadBytes, c.context());
		readDelayedLoadTable(entry, grid.delayedLoadBytes, &table);
		// Reading the grid looks a leaf's mask byte and chunk size up by its index.
		if (table.count != walk.leafCount())
		{
			c.fail("the topology has " + std::to_string(walk.leafCount()) + " leaves, the delayed-load table " +
			       std::to_string(table.count));
		}
		if (table.count > 0 && (grid.compression & (openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ZIP)) && !table.hasSizes)
		{
			c.fail("the delayed-load table of a compressed grid records no chunk sizes");
		}
	}
	if (kind.leaf == LeafKind::Points)
	{
		walkPointsBuffers(c, walk.leafCount(), checkBufferEnd);
		return;
	}
	if (!buffersWalkable(kind))
	{
		return;
	}
	const DelayedLoadTable *applied = tableApplies && table.count > 0 ? &table : nullptr;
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
		}
		leafOffsets->push_back(c.pos());
	}
	if (checkBufferEnd && c.pos() != c.end())
	{
		c.fail("the leaf buffers end at offset " + std::to_string(c.pos()) + ", not at the recorded " + std::to_string(c.end()));
	}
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
