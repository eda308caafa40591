#include "FileScan.h"
#include "FileRegion.h"
#include "PointsWalk.h"

#include "OstrelVDB/FileOpenError.h"

#include <openvdb/Exceptions.h>
#include <openvdb/Grid.h>
#include <openvdb/Metadata.h>
#include <openvdb/io/Compression.h>
#include <openvdb/io/GridDescriptor.h>
#include <openvdb/math/Maps.h>
#include <openvdb/points/StreamCompression.h>
#include <openvdb/version.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace OstrelVDB
{

namespace
{

// The versions whose layout the scan knows: node-mask compression (OpenVDB 2.0) onwards.
const uint32_t g_oldestFileVersion = openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION;
// Magic, version, library version, offsets flag, UUID, empty file metadata and a grid count.
const uint64_t g_smallestFileSize = 8 + 4 + 8 + 1 + 36 + 4 + 4;
// A descriptor's three empty names and three offsets.
const uint64_t g_smallestDescriptor = 3 * 4 + 3 * 8;
// A descriptor with its metadata and transform usually fits one page; a grid's topology and
// buffers are read in larger steps.
const size_t g_scanWindow = size_t(4) << 10;
const size_t g_walkWindow = size_t(1) << 20;
const char *const g_halfFloatSuffix = "_HalfFloat";
// Far longer than any name a writer gives, short enough never to be a burden to read.
const uint64_t g_longestName = uint64_t(1) << 20;

// OpenVDB's node sizes: 32^3 and 16^3 internal nodes over 8^3 leaves.
const unsigned g_upperLog2 = 5, g_lowerLog2 = 4, g_leafLog2 = 3;
const unsigned g_upperValues = 1u << (3 * g_upperLog2);
const unsigned g_lowerValues = 1u << (3 * g_lowerLog2);
const unsigned g_leafValues = 1u << (3 * g_leafLog2);
const int32_t g_upperDim = 1 << (g_upperLog2 + g_lowerLog2 + g_leafLog2);
const int32_t g_lowerDim = 1 << (g_lowerLog2 + g_leafLog2);
const int32_t g_leafDim = 1 << g_leafLog2;

//////////////////////////////////////////////////////////////////////////
// Metadata
//////////////////////////////////////////////////////////////////////////

// The registered kinds whose value OpenVDB reads as a fixed number of bytes, whatever the
// entry's recorded size says.
struct FixedMetadata
{
	const char *typeName;
	uint32_t size;
};

const FixedMetadata g_fixedMetadata[] = {
    {"bool", 1},   {"double", 8}, {"float", 4},  {"int32", 4},  {"int64", 8},  {"vec2i", 8},  {"vec2s", 8},  {"vec2d", 16},
    {"vec3i", 12}, {"vec3s", 12}, {"vec3d", 24}, {"vec4i", 16}, {"vec4s", 16}, {"vec4d", 32}, {"mat4s", 64}, {"mat4d", 128},
};

const FixedMetadata *fixedMetadata(const std::string &typeName)
{
	for (const FixedMetadata &kind : g_fixedMetadata)
	{
		if (typeName == kind.typeName)
		{
			return &kind;
		}
	}
	return nullptr;
}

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

struct DelayedLoadTable
{
	uint32_t count = 0;
	bool hasSizes = false;
	std::vector<int8_t> masks;
	std::vector<int64_t> sizes;
};

void decodeBlosc(const Cursor &c, const unsigned char *chunk, uint64_t expected, char *out, const char *what)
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
const unsigned char *takeHeader(Cursor &c, uint64_t n, const char *what)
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

// What a metadata map told about the grid.
struct MetadataFacts
{
	bool hasDelayedLoadTable = false;
	uint64_t delayedLoadPos = 0;
	uint32_t delayedLoadBytes = 0;
	uint32_t delayedLoadLeafCount = 0;
	bool hasBoxMin = false, hasBoxMax = false;
	int32_t boxMin[3] = {0, 0, 0}, boxMax[3] = {0, 0, 0};
};

// MetaMap::readMeta: a count, then per entry a name, a type name, a size and the value.
void scanMetadata(Cursor &c, MetadataFacts &facts)
{
	const uint32_t count = c.read<uint32_t>("the metadata count");
	if (uint64_t(count) * 12 > c.remaining())
	{
		c.fail("the metadata count " + std::to_string(count) + " needs more than the " + std::to_string(c.remaining()) + " bytes left");
	}
	for (uint32_t i = 0; i < count; ++i)
	{
		const std::string name = c.readString("a metadata name", g_longestName);
		const std::string typeName = c.readString("a metadata type name", g_longestName);
		const uint32_t size = c.read<uint32_t>("a metadata size");
		// Spelt out only for a message: most files hold many entries.
		const auto entry = [&] { return "metadata \"" + clipped(name) + "\" of type \"" + clipped(typeName) + "\""; };
		if (size > c.remaining())
		{
			c.fail(entry() + " (" + std::to_string(size) + " bytes at offset " + std::to_string(c.pos()) + ") runs past offset " +
			       std::to_string(c.end()));
		}
		if (const FixedMetadata *fixed = fixedMetadata(typeName))
		{
			if (size != fixed->size)
			{
				c.fail(entry() + " records " + std::to_string(size) + " bytes, not " + std::to_string(fixed->size));
			}
			if (typeName == "bool")
			{
				c.readBool("a bool metadata value");
				continue;
			}
			if (typeName == "vec3i" && (name == openvdb::GridBase::META_FILE_BBOX_MIN || name == openvdb::GridBase::META_FILE_BBOX_MAX))
			{
				const bool isMin = name == openvdb::GridBase::META_FILE_BBOX_MIN;
				std::memcpy(isMin ? facts.boxMin : facts.boxMax, c.take(12, "a box metadata value"), 12);
				(isMin ? facts.hasBoxMin : facts.hasBoxMax) = true;
				continue;
			}
		}
		else if (typeName == openvdb::io::DelayedLoadMetadata::staticTypeName())
		{
			const uint64_t pos = c.pos();
			readDelayedLoadTable(c, size, nullptr);
			if (name == openvdb::GridBase::META_FILE_DELAYED_LOAD)
			{
				facts.hasDelayedLoadTable = true;
				facts.delayedLoadPos = pos;
				facts.delayedLoadBytes = size;
				Cursor count(c.reader(), pos, pos + size, c.context());
				facts.delayedLoadLeafCount = size >= 4 ? count.read<uint32_t>("the delayed-load leaf count") : 0;
			}
			continue;
		}
		// Strings, kinds registered by others and unregistered kinds are read as the size says.
		c.skip(size, "a metadata value");
	}
}

//////////////////////////////////////////////////////////////////////////
// Transform
//////////////////////////////////////////////////////////////////////////

struct MapLayout
{
	const char *typeName;
	uint32_t size;
};

// The bytes each of OpenVDB's maps reads after its type name.
const MapLayout g_maps[] = {
    {"AffineMap", 128},          {"UnitaryMap", 128},        {"ScaleMap", 5 * 24},
    {"UniformScaleMap", 5 * 24}, {"ScaleTranslateMap", 144}, {"UniformScaleTranslateMap", 144},
    {"TranslationMap", 24},
};

void scanMap(Cursor &c, bool frustumAllowed)
{
	// The longest registered name has 24 bytes; a longer one is refused before it is read.
	const std::string typeName = c.readString("the map type name", 64);
	for (const MapLayout &map : g_maps)
	{
		if (typeName == map.typeName)
		{
			c.skip(map.size, "the map");
			return;
		}
	}
	if (frustumAllowed && typeName == openvdb::math::NonlinearFrustumMap::mapType())
	{
		// Box, taper and depth, then the map it applies after the frustum.
		c.skip(48 + 8 + 8, "the frustum map");
		scanMap(c, false);
		return;
	}
	c.fail("map type \"" + clipped(typeName) + "\" is not one this library reads");
}

//////////////////////////////////////////////////////////////////////////
// Trees
//////////////////////////////////////////////////////////////////////////

enum class LeafKind
{
	Values,     // LeafNode<T>: mask, then compressed values
	Bool,       // LeafNode<bool>: mask, origin, value mask
	Mask,       // LeafNode<ValueMask>: mask, origin
	PointIndex, // values, then a list of indices: not walked
	Points,     // attribute sets: not walked
};

struct TreeKind
{
	const char *typeName;
	uint32_t valueSize;
	uint32_t halfSize; // 0 where half floats do not apply
	LeafKind leaf;
};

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

struct Coord
{
	int32_t x, y, z;
	bool operator<(const Coord &o) const { return x != o.x ? x < o.x : (y != o.y ? y < o.y : z < o.z); }
	bool operator==(const Coord &o) const { return x == o.x && y == o.y && z == o.z; }
};

std::string shown(const Coord &c)
{
	return "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.z) + ")";
}

using Mask = std::vector<uint64_t>;
const size_t g_leafWords = g_leafValues / 64;

uint32_t countOn(const uint64_t *words, size_t count)
{
	uint32_t on = 0;
	for (size_t i = 0; i < count; ++i)
	{
		on += static_cast<uint32_t>(__builtin_popcountll(words[i]));
	}
	return on;
}

// Calls f with the index of every set bit, in order.
template <typename F> void forEachOn(const Mask &mask, F &&f)
{
	for (size_t w = 0; w < mask.size(); ++w)
	{
		for (uint64_t word = mask[w]; word; word &= word - 1)
		{
			f(uint32_t(w * 64 + unsigned(__builtin_ctzll(word))));
		}
	}
}

// The layout OpenVDB's readCompressedValues reads, mirrored without decoding a value, so that
// OpenVDB's later reads find what they expect where they expect it.
class TreeWalk
{
  public:
	TreeWalk(Cursor &c, const TreeKind &kind, uint32_t compression, bool halfFloat)
	    : m_c(c), m_kind(kind), m_compression(compression), m_halfFloat(halfFloat && kind.halfSize > 0)
	{
	}

	void topology()
	{
		m_c.read<int32_t>("the buffer count");
		readValue("the background");
		const uint32_t tiles = m_c.read<uint32_t>("the root tile count");
		const uint32_t children = m_c.read<uint32_t>("the root child count");
		const uint64_t tileBytes = 12 + m_kind.valueSize + 1;
		// The smallest upper node: two masks, a mask-compression byte and a chunk size.
		const uint64_t upperBytes = 2 * (g_upperValues / 8) + 1;
		if (uint64_t(tiles) * tileBytes > m_c.remaining() ||
		    uint64_t(children) * upperBytes > m_c.remaining() - uint64_t(tiles) * tileBytes)
		{
			m_c.fail("the root's " + std::to_string(tiles) + " tiles and " + std::to_string(children) + " children need more than the " +
			         std::to_string(m_c.remaining()) + " bytes left");
		}
		// OpenVDB writes its root table in key order, tiles first; a key out of order or twice
		// would make the buffers' order differ from the topology's.
		std::vector<Coord> tileOrigins;
		tileOrigins.reserve(tiles);
		for (uint32_t i = 0; i < tiles; ++i)
		{
			const Coord origin = readOrigin("a root tile", g_upperDim);
			if (!tileOrigins.empty() && !(tileOrigins.back() < origin))
			{
				m_c.fail("root tile " + shown(origin) + " is out of order");
			}
			tileOrigins.push_back(origin);
			readValue("a root tile value");
			m_c.readBool("a root tile's active flag");
		}
		bool first = true;
		Coord previous{0, 0, 0};
		for (uint32_t i = 0; i < children; ++i)
		{
			const Coord origin = readOrigin("a root child", g_upperDim);
			if ((!first && !(previous < origin)) || std::binary_search(tileOrigins.begin(), tileOrigins.end(), origin))
			{
				m_c.fail("root child " + shown(origin) + " is out of order or repeats a key");
			}
			first = false;
			previous = origin;
			upperNode(origin);
		}
	}

	size_t leafCount() const { return m_leafOrigins.size(); }

	// The leaf buffers, in the topology's order; table is the decoded delayed-load table or null.
	void buffers(const DelayedLoadTable *table)
	{
		const bool compressed = m_compression & (openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ZIP);
		const bool maskCompressed = m_compression & openvdb::io::COMPRESS_ACTIVE_MASK;
		for (size_t i = 0; i < m_leafOrigins.size(); ++i)
		{
			const uint64_t *topologyMask = &m_leafMasks[i * g_leafWords];
			if (std::memcmp(m_c.take(g_leafValues / 8, "a leaf buffer's mask"), topologyMask, g_leafValues / 8) != 0)
			{
				m_c.fail("the buffer of leaf " + shown(m_leafOrigins[i]) + " has another mask than its topology");
			}
			if (m_kind.leaf == LeafKind::Bool || m_kind.leaf == LeafKind::Mask)
			{
				const Coord origin{m_c.read<int32_t>("a leaf origin"), m_c.read<int32_t>("a leaf origin"),
				                   m_c.read<int32_t>("a leaf origin")};
				if (!(origin == m_leafOrigins[i]))
				{
					m_c.fail("the buffer of leaf " + shown(m_leafOrigins[i]) + " records origin " + shown(origin));
				}
				if (m_kind.leaf == LeafKind::Bool)
				{
					m_c.skip(g_leafValues / 8, "a bool leaf's values");
				}
				continue;
			}
			// Reading a grid seeks over a leaf's values by the table's mask byte and chunk size,
			// or without mask compression ignores the byte; loading the leaf later reads the
			// byte and the chunk where the seek placed it. Both must agree.
			const int8_t metadata = m_c.read<int8_t>("a leaf's mask-compression byte");
			if (!maskCompressed && metadata != 0 && metadata != 1 && metadata != 6)
			{
				m_c.fail("leaf " + shown(m_leafOrigins[i]) + " records mask compression " + std::to_string(metadata) +
				         " in a grid without it");
			}
			if (maskCompressed && table && table->count > 0 && table->masks[i] != metadata)
			{
				m_c.fail("leaf " + shown(m_leafOrigins[i]) + " records mask compression " + std::to_string(metadata) +
				         ", its delayed-load table " + std::to_string(table->masks[i]));
			}
			int64_t chunkBytes = -1;
			valuesAfterByte(metadata, topologyMask, g_leafWords, g_leafValues, "a leaf's values", &chunkBytes);
			if (compressed && table && table->count > 0 && chunkBytes >= 0 && table->sizes[i] != chunkBytes)
			{
				m_c.fail("leaf " + shown(m_leafOrigins[i]) + " holds a chunk of " + std::to_string(chunkBytes) +
				         " bytes, its delayed-load table " + std::to_string(table->sizes[i]));
			}
		}
	}

  private:
	Coord readOrigin(const char *what, int32_t dim)
	{
		const Coord origin{m_c.read<int32_t>(what), m_c.read<int32_t>(what), m_c.read<int32_t>(what)};
		if ((origin.x & (dim - 1)) || (origin.y & (dim - 1)) || (origin.z & (dim - 1)))
		{
			m_c.fail(std::string(what) + " has origin " + shown(origin) + ", not a multiple of " + std::to_string(dim));
		}
		return origin;
	}

	void readValue(const char *what)
	{
		if (m_kind.valueSize == 1)
		{
			m_c.readBool(what);
		}
		else
		{
			m_c.skip(m_kind.valueSize, what);
		}
	}

	void readMask(uint32_t bits, Mask &mask, const char *what)
	{
		mask.resize(bits / 64);
		std::memcpy(mask.data(), m_c.take(bits / 8, what), bits / 8);
	}

	// A node's masks; a position is a child or a tile, never both.
	void nodeMasks(uint32_t bits, Mask &children, Mask &values, const Coord &origin)
	{
		readMask(bits, children, "a node's child mask");
		readMask(bits, values, "a node's value mask");
		for (size_t w = 0; w < children.size(); ++w)
		{
			if (children[w] & values[w])
			{
				m_c.fail("node " + shown(origin) + " marks a child as an active tile");
			}
		}
	}

	void upperNode(const Coord &origin)
	{
		// Upper nodes never nest: one pair of masks serves them all.
		Mask &children = m_upperChildren, &values = m_upperValues;
		nodeMasks(g_upperValues, children, values, origin);
		valueTable(values, g_upperValues, "an upper node's values");
		const uint32_t count = countOn(children.data(), children.size());
		// The smallest lower node: two masks and a mask-compression byte.
		if (uint64_t(count) * (2 * (g_lowerValues / 8) + 1) > m_c.remaining())
		{
			m_c.fail("node " + shown(origin) + " has " + std::to_string(count) + " children, more than the bytes left hold");
		}
		const int32_t childDim = g_lowerDim;
		forEachOn(children,
		          [&](uint32_t i)
		          {
			          const Coord child{origin.x + int32_t(i >> (2 * g_upperLog2)) * childDim,
			                            origin.y + int32_t((i >> g_upperLog2) & ((1u << g_upperLog2) - 1)) * childDim,
			                            origin.z + int32_t(i & ((1u << g_upperLog2) - 1)) * childDim};
			          lowerNode(child);
		          });
	}

	void lowerNode(const Coord &origin)
	{
		Mask &children = m_lowerChildren, &values = m_lowerValues;
		nodeMasks(g_lowerValues, children, values, origin);
		valueTable(values, g_lowerValues, "a lower node's values");
		const uint32_t count = countOn(children.data(), children.size());
		if (uint64_t(count) * (g_leafValues / 8) > m_c.remaining())
		{
			m_c.fail("node " + shown(origin) + " has " + std::to_string(count) + " leaves, more than the bytes left hold");
		}
		forEachOn(children,
		          [&](uint32_t i)
		          {
			          const Coord leaf{origin.x + int32_t(i >> (2 * g_lowerLog2)) * g_leafDim,
			                           origin.y + int32_t((i >> g_lowerLog2) & ((1u << g_lowerLog2) - 1)) * g_leafDim,
			                           origin.z + int32_t(i & ((1u << g_lowerLog2) - 1)) * g_leafDim};
			          const size_t at = m_leafMasks.size();
			          m_leafMasks.resize(at + g_leafWords);
			          std::memcpy(&m_leafMasks[at], m_c.take(g_leafValues / 8, "a leaf's mask"), g_leafValues / 8);
			          m_leafOrigins.push_back(leaf);
		          });
	}

	// An internal node's values, read in full by OpenVDB's readTopology.
	void valueTable(const Mask &valueMask, uint32_t numValues, const char *what)
	{
		const int8_t metadata = m_c.read<int8_t>("a node's mask-compression byte");
		valuesAfterByte(metadata, valueMask.data(), valueMask.size(), numValues, what, nullptr);
	}

	// What follows the mask-compression byte: inactive values, a selection mask, the values.
	void valuesAfterByte(int8_t metadata, const uint64_t *valueMask, size_t maskWords, uint32_t numValues, const char *what,
	                     int64_t *chunkBytes)
	{
		if (metadata < 0 || metadata > 6)
		{
			m_c.fail(std::string(what) + ": mask-compression byte " + std::to_string(metadata) + " is none OpenVDB writes");
		}
		// NO_MASK_AND_ONE_INACTIVE_VAL, MASK_AND_ONE_INACTIVE_VAL, MASK_AND_TWO_INACTIVE_VALS
		if (metadata == 2 || metadata == 4 || metadata == 5)
		{
			m_c.skip(m_kind.valueSize * (metadata == 5 ? 2 : 1), "inactive values");
		}
		// MASK_AND_NO_INACTIVE_VALS and the two above with a mask
		if (metadata == 3 || metadata == 4 || metadata == 5)
		{
			m_c.skip(numValues / 8, "a selection mask");
		}
		uint64_t count = numValues;
		if ((m_compression & openvdb::io::COMPRESS_ACTIVE_MASK) && metadata != 6)
		{
			count = countOn(valueMask, maskWords);
		}
		chunk(count, m_halfFloat ? m_kind.halfSize : m_kind.valueSize, what, chunkBytes);
	}

	// io::readData: a blosc or zip chunk with its signed size, or the raw values.
	void chunk(uint64_t count, uint32_t elementSize, const char *what, int64_t *chunkBytes)
	{
		const uint64_t bytes = count * elementSize;
		if (m_halfFloat && count == 0)
		{
			// OpenVDB's half reader reads nothing for no values.
			if (chunkBytes)
			{
				*chunkBytes = -1;
			}
			return;
		}
		if (!(m_compression & (openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ZIP)))
		{
			m_c.skip(bytes, what);
			return;
		}
		const int64_t size = m_c.read<int64_t>("a chunk size");
		if (size <= 0)
		{
			// Stored uncompressed. OpenVDB reads -size bytes into a buffer of the expected size
			// before it compares the two.
			const uint64_t stored = uint64_t(0) - uint64_t(size);
			if (stored != bytes)
			{
				m_c.fail(std::string(what) + ": an uncompressed chunk of " + std::to_string(stored) + " bytes where " +
				         std::to_string(bytes) + " are expected");
			}
			m_c.skip(bytes, what);
			if (chunkBytes)
			{
				*chunkBytes = int64_t(8 + bytes);
			}
			return;
		}
		if (m_compression & openvdb::io::COMPRESS_BLOSC)
		{
			const unsigned char *header = m_c.take(std::min<uint64_t>(uint64_t(size), 16), what);
			checkBloscHeader(m_c, header, uint64_t(size), bytes, what);
			m_c.skip(uint64_t(size) - 16, what);
		}
		else
		{
			m_c.skip(uint64_t(size), what);
		}
		if (chunkBytes)
		{
			*chunkBytes = 8 + size;
		}
	}

	Cursor &m_c;
	const TreeKind &m_kind;
	uint32_t m_compression;
	bool m_halfFloat;
	Mask m_upperChildren, m_upperValues, m_lowerChildren, m_lowerValues;
	// Every leaf's mask, g_leafWords words each, in the topology's order.
	std::vector<uint64_t> m_leafMasks;
	std::vector<Coord> m_leafOrigins;
};

// Reads the compression flags, the metadata and the transform at c; leaves c at the topology.
void scanGridHeader(Cursor &c, uint32_t fileVersion, GridScan &grid)
{
	grid.compression = openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK;
	if (fileVersion >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
	{
		grid.compression = c.read<uint32_t>("the compression flags");
		if (grid.compression & ~uint32_t(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK | openvdb::io::COMPRESS_BLOSC))
		{
			c.fail("compression flags " + std::to_string(grid.compression) + " are none OpenVDB writes");
		}
	}
	MetadataFacts facts;
	scanMetadata(c, facts);
	grid.hasDelayedLoadTable = facts.hasDelayedLoadTable;
	grid.delayedLoadPos = int64_t(facts.delayedLoadPos);
	grid.delayedLoadBytes = facts.delayedLoadBytes;
	grid.delayedLoadLeafCount = facts.delayedLoadLeafCount;
	grid.hasRecordedBox = facts.hasBoxMin && facts.hasBoxMax;
	std::memcpy(grid.recordedBoxMin, facts.boxMin, sizeof(facts.boxMin));
	std::memcpy(grid.recordedBoxMax, facts.boxMax, sizeof(facts.boxMax));
	scanMap(c, true);
	grid.topologyPos = int64_t(c.pos());
}

std::string gridPlace(size_t index, const std::string &name)
{
	return "grid " + std::to_string(index) + " (\"" + clipped(name) + "\"): ";
}

// The topology at c, then the buffers, which end at or before the cursor's end.
void walkTree(Reader &reader, Cursor &c, const GridScan &grid, const TreeKind &kind, bool checkBufferEnd)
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
	walk.buffers(tableApplies && table.count > 0 ? &table : nullptr);
	if (checkBufferEnd && c.pos() != c.end())
	{
		c.fail("the leaf buffers end at offset " + std::to_string(c.pos()) + ", not at the recorded " + std::to_string(c.end()));
	}
}

bool isUuid(const unsigned char *p)
{
	for (int i = 0; i < 36; ++i)
	{
		const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? p[i] != '-' : !std::isxdigit(p[i]))
		{
			return false;
		}
	}
	return true;
}

int openForScan(const std::string &fileName)
{
	const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
	{
		const int error = errno;
		throw FileOpenError("could not open file \"" + shownFileName(fileName) + "\": " + std::strerror(error), error, fileName);
	}
	return fd;
}

} // namespace

// Whatever the file says, a name in a message stays short and printable.
std::string clipped(const std::string &text, size_t maximum)
{
	std::string result;
	for (size_t i = 0; i < text.size() && i < maximum; ++i)
	{
		const unsigned char c = static_cast<unsigned char>(text[i]);
		result += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
	}
	if (text.size() > maximum)
	{
		result += "...";
	}
	return result;
}

size_t FileScan::indexOfUniqueName(const std::string &uniqueName) const
{
	for (size_t i = 0; i < grids.size(); ++i)
	{
		if (grids[i].uniqueName == uniqueName)
		{
			return i;
		}
	}
	return grids.size();
}

FileScan scanFile(int fd, const std::string &fileName)
{
	Context context{&fileName, std::string()};
	struct stat s;
	const int statError = ::fstat(fd, &s) != 0 ? errno : 0;
	if (statError != 0 || !S_ISREG(s.st_mode))
	{
		// The causes with an errno carry it, so that callers can tell them apart.
		const int error = statError != 0 ? statError : S_ISDIR(s.st_mode) ? EISDIR : 0;
		if (error != 0)
		{
			throw FileOpenError("\"" + shownFileName(fileName) + "\": is not a regular file", error, fileName);
		}
		context.fail("is not a regular file");
	}
	FileScan scan;
	scan.fileSize = static_cast<uint64_t>(s.st_size);
	if (scan.fileSize < g_smallestFileSize)
	{
		context.fail("is " + std::to_string(scan.fileSize) + " bytes long, shorter than the smallest OpenVDB file (" +
		             std::to_string(g_smallestFileSize) + " bytes)");
	}

	Reader reader(fd, scan.fileSize, g_scanWindow);
	Cursor c(reader, 0, scan.fileSize, context);
	if (c.read<int64_t>("the magic number") != openvdb::OPENVDB_MAGIC)
	{
		context.fail("is not an OpenVDB file");
	}
	scan.fileVersion = c.read<uint32_t>("the file version");
	if (scan.fileVersion < g_oldestFileVersion || scan.fileVersion > openvdb::OPENVDB_FILE_VERSION)
	{
		context.fail("file format version " + std::to_string(scan.fileVersion) + " is not one this library reads (" +
		             std::to_string(g_oldestFileVersion) + " to " + std::to_string(openvdb::OPENVDB_FILE_VERSION) + ")");
	}
	scan.libraryMajor = c.read<uint32_t>("the library version");
	scan.libraryMinor = c.read<uint32_t>("the library version");
	scan.hasGridOffsets = c.read<uint8_t>("the grid offsets flag") != 0;
	const unsigned char *uuid = c.take(36, "the file's UUID");
	if (!isUuid(uuid))
	{
		context.fail("the file's UUID is malformed");
	}
	scan.uuid.assign(reinterpret_cast<const char *>(uuid), 36);
	{
		context.where = "file metadata: ";
		MetadataFacts ignored;
		const uint64_t metadataPos = c.pos();
		scanMetadata(c, ignored);
		// Kept as read, so that the object gives the file's metadata without reading again.
		const uint64_t metadataSize = c.pos() - metadataPos;
		scan.metadataBytes.assign(reinterpret_cast<const char *>(reader.bytes(metadataPos, metadataSize, context)), metadataSize);
	}
	context.where.clear();
	const int32_t count = c.read<int32_t>("the grid count");
	if (count < 0 || uint64_t(count) * g_smallestDescriptor > c.remaining())
	{
		context.fail("the grid count " + std::to_string(count) + " does not fit the " + std::to_string(c.remaining()) + " bytes left");
	}

	for (int32_t i = 0; i < count; ++i)
	{
		GridScan grid;
		context.where = "grid " + std::to_string(i) + ": ";
		grid.descriptorPos = int64_t(c.pos());
		grid.uniqueName = c.readString("the grid name", g_longestName);
		grid.name = openvdb::io::GridDescriptor::stripSuffix(grid.uniqueName);
		context.where = gridPlace(size_t(i), grid.name);
		grid.typeName = c.readString("the grid type name", 256);
		const size_t suffix = std::strlen(g_halfFloatSuffix);
		if (grid.typeName.size() > suffix && grid.typeName.compare(grid.typeName.size() - suffix, suffix, g_halfFloatSuffix) == 0)
		{
			grid.halfFloat = true;
			grid.typeName.erase(grid.typeName.size() - suffix);
		}
		if (!openvdb::GridBase::isRegistered(grid.typeName))
		{
			context.fail("grid type \"" + clipped(grid.typeName) + "\" is not registered");
		}
		grid.instanceParent = c.readString("the instance parent name", g_longestName);
		grid.gridPos = c.read<int64_t>("the grid offset");
		grid.blockPos = c.read<int64_t>("the block offset");
		grid.endPos = c.read<int64_t>("the end offset");

		const bool instance = !grid.instanceParent.empty();
		if (instance)
		{
			const size_t parent = scan.indexOfUniqueName(grid.instanceParent);
			if (parent == scan.grids.size() || !scan.grids[parent].instanceParent.empty())
			{
				context.fail("the instance's parent \"" + clipped(grid.instanceParent) + "\" is no earlier grid with a tree of its own");
			}
			if (scan.grids[parent].typeName != grid.typeName || scan.grids[parent].halfFloat != grid.halfFloat)
			{
				context.fail("the instance's type differs from its parent's");
			}
		}

		if (scan.hasGridOffsets)
		{
			const int64_t size = int64_t(scan.fileSize);
			const bool ordered = instance ? (grid.gridPos <= grid.endPos) : (grid.gridPos <= grid.blockPos && grid.blockPos <= grid.endPos);
			if (grid.gridPos != int64_t(c.pos()) || !ordered || grid.endPos > size)
			{
				context.fail("the offsets " + std::to_string(grid.gridPos) + ", " + std::to_string(grid.blockPos) + ", " +
				             std::to_string(grid.endPos) + " do not lie in order between " + std::to_string(c.pos()) + " and " +
				             std::to_string(size));
			}
			Cursor header(reader, uint64_t(grid.gridPos), uint64_t(instance ? grid.endPos : grid.blockPos), context);
			scanGridHeader(header, scan.fileVersion, grid);
			c.skip(uint64_t(grid.endPos) - c.pos(), "the grid");
		}
		else
		{
			// OpenVDB reads a streamed file whole at open: walk every tree now, each to find
			// where the next descriptor starts.
			grid.gridPos = grid.blockPos = grid.endPos = 0;
			scanGridHeader(c, scan.fileVersion, grid);
			if (!instance)
			{
				const TreeKind *kind = treeKind(grid.typeName);
				if (!kind)
				{
					context.fail("a streamed grid of type \"" + clipped(grid.typeName) + "\" cannot be validated");
				}
				Reader walkReader(fd, scan.fileSize, g_walkWindow);
				Cursor tree(walkReader, c.pos(), scan.fileSize, context);
				walkTree(walkReader, tree, grid, *kind, false);
				if (!buffersWalkable(*kind) && i + 1 < count)
				{
					context.fail("a streamed points grid before other grids cannot be validated");
				}
				c.skip(tree.pos() - c.pos(), "the grid");
			}
		}
		scan.grids.push_back(std::move(grid));
	}
	// OpenVDB's writer ends the file with the last grid; more bytes there mean a count or an
	// offset that lost grids.
	context.where.clear();
	if (scan.hasGridOffsets && c.pos() != scan.fileSize)
	{
		context.fail(std::to_string(scan.fileSize - c.pos()) + " bytes follow the last of " + std::to_string(count) + " grids");
	}
	return scan;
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

//////////////////////////////////////////////////////////////////////////
// ScannedFile
//////////////////////////////////////////////////////////////////////////

ScannedFile::ScannedFile(int fd, std::string fileName) : m_fd(fd), m_status(), m_fileName(std::move(fileName))
{
}

ScannedFile::~ScannedFile()
{
	if (m_fd >= 0)
	{
		::close(m_fd);
	}
}

void ScannedFile::closeIfDone() const
{
	// Once nothing is left to walk the descriptor goes: a host holding many files open should
	// not pay two descriptors for each.
	if (m_fd >= 0 && std::find(m_walked.begin(), m_walked.end(), false) == m_walked.end())
	{
		::close(m_fd);
		m_fd = -1;
	}
}

std::shared_ptr<ScannedFile> ScannedFile::open(const std::string &fileName)
{
	const int fd = openForScan(fileName);
	std::shared_ptr<ScannedFile> result(new ScannedFile(fd, fileName));
	if (::fstat(fd, &result->m_status) != 0)
	{
		const int error = errno;
		throw FileOpenError("could not examine file \"" + shownFileName(fileName) + "\": " + std::strerror(error), error, fileName);
	}
	result->m_scan = scanFile(fd, fileName);
	// A streamed file was walked whole by the scan.
	result->m_walked.assign(result->m_scan.grids.size(), !result->m_scan.hasGridOffsets);
	result->closeIfDone();
	return result;
}

void ScannedFile::checkGrid(const std::string &gridName) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (size_t i = 0; i < m_scan.grids.size(); ++i)
	{
		if (m_scan.grids[i].name == gridName && !m_walked[i])
		{
			checkTopology(m_fd, m_scan, i, m_fileName);
			m_walked[i] = true;
		}
	}
	closeIfDone();
}

bool ScannedFile::instanceParentBox(const std::string &gridName, int32_t min[3], int32_t max[3]) const
{
	for (const GridScan &grid : m_scan.grids)
	{
		if (grid.name != gridName || grid.instanceParent.empty())
		{
			continue;
		}
		const size_t parent = m_scan.indexOfUniqueName(grid.instanceParent);
		if (parent < m_scan.grids.size() && m_scan.grids[parent].hasRecordedBox)
		{
			std::memcpy(min, m_scan.grids[parent].recordedBoxMin, 3 * sizeof(int32_t));
			std::memcpy(max, m_scan.grids[parent].recordedBoxMax, 3 * sizeof(int32_t));
			return true;
		}
	}
	return false;
}

} // namespace OstrelVDB
