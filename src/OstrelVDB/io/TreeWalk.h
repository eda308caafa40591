// The walk of a grid's tree as OpenVDB wrote it: the topology, then each leaf's buffer, checked
// against the bytes left and against the delayed-load table, and the leaf buffers' offsets found
// on the way. Decodes no voxel.
#pragma once

#include "io/Blosc.h"
#include "io/DelayedLoadTable.h"
#include "io/FileRegion.h"
#include "io/ScanResult.h"

#include <openvdb/io/Compression.h>
#include <openvdb/math/Coord.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace OstrelVDB
{

// A tree's topology and buffers are walked through the file in steps of this size.
const size_t g_walkWindow = size_t(1) << 20;

// OpenVDB's node sizes: 32^3 and 16^3 internal nodes over 8^3 leaves.
const unsigned g_upperLog2 = 5, g_lowerLog2 = 4, g_leafLog2 = 3;
const unsigned g_upperValues = 1u << (3 * g_upperLog2);
const unsigned g_lowerValues = 1u << (3 * g_lowerLog2);
const unsigned g_leafValues = 1u << (3 * g_leafLog2);
const int32_t g_upperDim = 1 << (g_upperLog2 + g_lowerLog2 + g_leafLog2);
const int32_t g_lowerDim = 1 << (g_lowerLog2 + g_leafLog2);
const int32_t g_leafDim = 1 << g_leafLog2;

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

/// The tree layout of a registered grid type, or null for a type registered by the host.
const TreeKind *treeKind(const std::string &typeName);

/// Point leaves hold attribute sets and index lists whose layout the value walk does not know.
bool buffersWalkable(const TreeKind &kind);

struct Coord
{
	int32_t x, y, z;
	bool operator<(const Coord &o) const { return x != o.x ? x < o.x : (y != o.y ? y < o.y : z < o.z); }
	bool operator==(const Coord &o) const { return x == o.x && y == o.y && z == o.z; }
};

inline std::string shown(const Coord &c)
{
	return "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.z) + ")";
}

using Mask = std::vector<uint64_t>;
const size_t g_leafWords = g_leafValues / 64;

/// The set bits of count words: the CPU's own popcount where it has one, chosen on the first call
/// (a build for any x86-64 otherwise calls the C runtime's table count, several times slower).
uint32_t countOn(const uint64_t *words, size_t count);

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
	    : m_c(&c), m_kind(kind), m_compression(compression), m_halfFloat(halfFloat && kind.halfSize > 0),
	      m_valuesZero(kind.leaf == LeafKind::Points)
	{
	}

	/// From now on only the leaves meeting the index box are recorded (their origins and masks, in
	/// the topology's order); of every leaf the count of its active values too, with countValues.
	/// Every node is still walked and checked. Before topology().
	void keepLeavesMeeting(const openvdb::CoordBBox &box, bool countValues)
	{
		m_keepBox = box;
		m_keepAll = false;
		m_countValues = countValues;
	}

	/// The topology from the cursor on. topologyEnd, where the file records the topology to end
	/// (0 where it does not), bounds the leaves there can be: what the walk records of them is
	/// reserved up front, never grown.
	void topology(uint64_t topologyEnd = 0)
	{
		if (topologyEnd > m_c->pos() && topologyEnd <= m_c->end())
		{
			// A leaf takes its mask's bytes of the topology at least.
			const uint64_t maximum = (topologyEnd - m_c->pos()) / (g_leafValues / 8);
			if (m_keepAll)
			{
				m_leafMasks.reserve(maximum * g_leafWords);
				m_leafOrigins.reserve(maximum);
			}
			if (m_countValues)
			{
				m_valueCounts.reserve(maximum);
			}
		}
		m_c->read<int32_t>("the buffer count");
		readValue("the background");
		if (m_valuesZero && m_kind.valueSize > 0 && !zeroBytes(m_c->pos() - m_kind.valueSize, m_kind.valueSize))
		{
			m_c->fail("the background of a points tree is not zero");
		}
		const uint32_t tiles = m_c->read<uint32_t>("the root tile count");
		const uint32_t children = m_c->read<uint32_t>("the root child count");
		const uint64_t tileBytes = 12 + m_kind.valueSize + 1;
		// The smallest upper node: two masks, a mask-compression byte and a chunk size.
		const uint64_t upperBytes = 2 * (g_upperValues / 8) + 1;
		if (uint64_t(tiles) * tileBytes > m_c->remaining() ||
		    uint64_t(children) * upperBytes > m_c->remaining() - uint64_t(tiles) * tileBytes)
		{
			m_c->fail("the root's " + std::to_string(tiles) + " tiles and " + std::to_string(children) + " children need more than the " +
			          std::to_string(m_c->remaining()) + " bytes left");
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
				m_c->fail("root tile " + shown(origin) + " is out of order");
			}
			tileOrigins.push_back(origin);
			readValue("a root tile value");
			if (m_valuesZero && !zeroBytes(m_c->pos() - m_kind.valueSize, m_kind.valueSize))
			{
				m_c->fail("root tile " + shown(origin) + " of a points tree holds a value that is not zero");
			}
			if (m_c->readBool("a root tile's active flag") && m_valuesZero)
			{
				m_c->fail("root tile " + shown(origin) + " of a points tree is active");
			}
		}
		bool first = true;
		Coord previous{0, 0, 0};
		for (uint32_t i = 0; i < children; ++i)
		{
			const Coord origin = readOrigin("a root child", g_upperDim);
			if ((!first && !(previous < origin)) || std::binary_search(tileOrigins.begin(), tileOrigins.end(), origin))
			{
				m_c->fail("root child " + shown(origin) + " is out of order or repeats a key");
			}
			first = false;
			previous = origin;
			upperNode(origin);
		}
		m_topologyEnd = m_c->pos();
	}

	size_t leafCount() const { return m_leafCount; }
	/// The leaves recorded: every leaf, or those meeting the box kept.
	size_t keptLeafCount() const { return m_leafOrigins.size(); }
	/// The number, in the topology's order, of the leaf recorded k-th.
	size_t keptLeaf(size_t k) const { return m_keepAll ? k : m_keptLeaves[k]; }
	/// The active values of leaf i (any leaf, by its number in the topology's order).
	uint32_t leafValueCount(size_t i) const
	{
		if (m_countValues)
		{
			return m_valueCounts[i];
		}
		if (!m_keepAll)
		{
			throw std::logic_error("the walk kept no value count of leaves outside its box");
		}
		return countOn(leafMask(i), g_leafWords);
	}
	// About what the decoded tree's nodes take in memory: each leaf's values (or indices) and
	// each internal node's table of children and tiles, with their masks and the heap's overhead.
	uint64_t decodedNodeBytes() const
	{
		const uint64_t slot = std::max<uint64_t>(8, m_kind.valueSize);
		const uint64_t leafBytes = m_kind.leaf == LeafKind::Mask   ? 160
		                           : m_kind.leaf == LeafKind::Bool ? 224
		                                                           : uint64_t(g_leafValues) * m_kind.valueSize + 160;
		return uint64_t(m_leafCount) * leafBytes + m_lowerCount * (uint64_t(g_lowerValues) * slot + 1200) +
		       m_upperCount * (uint64_t(g_upperValues) * slot + 8400);
	}
	// The origin and value mask (g_leafWords words) of the leaf recorded k-th, as the topology holds them.
	const Coord &leafOrigin(size_t k) const { return m_leafOrigins[k]; }
	const uint64_t *leafMask(size_t k) const { return &m_leafMasks[k * g_leafWords]; }
	// Where each upper node's masks start, where each lower internal node's bytes start and end,
	// in the topology's order, and where the topology ends.
	const std::vector<uint64_t> &upperNodeStarts() const { return m_upperStarts; }
	const std::vector<std::pair<uint64_t, uint64_t>> &lowerNodeExtents() const { return m_lowerExtents; }
	uint64_t topologyEnd() const { return m_topologyEnd; }

	// The leaf buffers, in the topology's order, of a walk that kept every leaf; table is the
	// decoded delayed-load table or null.
	void buffers(const DelayedLoadTable *table)
	{
		for (size_t i = 0; i < m_leafOrigins.size(); ++i)
		{
			leafBuffer(i, table);
		}
	}

	// The buffer of the leaf recorded k-th at the cursor's position, leaving the cursor after it.
	void leafBuffer(size_t k, const DelayedLoadTable *table)
	{
		const bool compressed = m_compression & (openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ZIP);
		const bool maskCompressed = m_compression & openvdb::io::COMPRESS_ACTIVE_MASK;
		const size_t i = keptLeaf(k);
		const Coord &leafOrigin = m_leafOrigins[k];
		const uint64_t *topologyMask = &m_leafMasks[k * g_leafWords];
		if (std::memcmp(m_c->take(g_leafValues / 8, "a leaf buffer's mask"), topologyMask, g_leafValues / 8) != 0)
		{
			m_c->fail("the buffer of leaf " + shown(leafOrigin) + " has another mask than its topology");
		}
		if (m_kind.leaf == LeafKind::Bool || m_kind.leaf == LeafKind::Mask)
		{
			const Coord origin{m_c->read<int32_t>("a leaf origin"), m_c->read<int32_t>("a leaf origin"),
			                   m_c->read<int32_t>("a leaf origin")};
			if (!(origin == leafOrigin))
			{
				m_c->fail("the buffer of leaf " + shown(leafOrigin) + " records origin " + shown(origin));
			}
			if (m_kind.leaf == LeafKind::Bool)
			{
				m_c->skip(g_leafValues / 8, "a bool leaf's values");
			}
			return;
		}
		// Reading a grid seeks over a leaf's values by the table's mask byte and chunk size,
		// or without mask compression ignores the byte; loading the leaf later reads the
		// byte and the chunk where the seek placed it. Both must agree.
		const int8_t metadata = m_c->read<int8_t>("a leaf's mask-compression byte");
		if (!maskCompressed && metadata != 0 && metadata != 1 && metadata != 6)
		{
			m_c->fail("leaf " + shown(leafOrigin) + " records mask compression " + std::to_string(metadata) + " in a grid without it");
		}
		if (maskCompressed && table && table->count > 0 && table->masks[i] != metadata)
		{
			m_c->fail("leaf " + shown(leafOrigin) + " records mask compression " + std::to_string(metadata) + ", its delayed-load table " +
			          std::to_string(table->masks[i]));
		}
		int64_t chunkBytes = -1;
		valuesAfterByte(metadata, topologyMask, g_leafWords, g_leafValues, "a leaf's values", &chunkBytes);
		if (compressed && table && table->count > 0 && chunkBytes >= 0 && table->sizes[i] != chunkBytes)
		{
			m_c->fail("leaf " + shown(leafOrigin) + " holds a chunk of " + std::to_string(chunkBytes) + " bytes, its delayed-load table " +
			          std::to_string(table->sizes[i]));
		}
	}

	// Walks the buffers from another cursor (another window of the file) from now on.
	void setCursor(Cursor &c) { m_c = &c; }
	Cursor &cursor() const { return *m_c; }

  private:
	Coord readOrigin(const char *what, int32_t dim)
	{
		const Coord origin{m_c->read<int32_t>(what), m_c->read<int32_t>(what), m_c->read<int32_t>(what)};
		if ((origin.x & (dim - 1)) || (origin.y & (dim - 1)) || (origin.z & (dim - 1)))
		{
			m_c->fail(std::string(what) + " has origin " + shown(origin) + ", not a multiple of " + std::to_string(dim));
		}
		return origin;
	}

	void readValue(const char *what)
	{
		if (m_kind.valueSize == 1)
		{
			m_c->readBool(what);
		}
		else
		{
			m_c->skip(m_kind.valueSize, what);
		}
	}

	void readMask(uint32_t bits, Mask &mask, const char *what)
	{
		mask.resize(bits / 64);
		std::memcpy(mask.data(), m_c->take(bits / 8, what), bits / 8);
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
				m_c->fail("node " + shown(origin) + " marks a child as an active tile");
			}
			if (m_valuesZero && values[w])
			{
				m_c->fail("node " + shown(origin) + " of a points tree holds an active tile");
			}
		}
	}

	// Whether the n bytes at pos, already read, are all zero.
	bool zeroBytes(uint64_t pos, uint64_t n)
	{
		const unsigned char *p = n ? m_c->reader().bytes(pos, n, m_c->context()) : nullptr;
		return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
	}

	// Skips values that a points tree must hold as zeros, and checks them there.
	void skipValues(uint64_t n, const char *what)
	{
		m_c->skip(n, what);
		if (m_valuesZero && !zeroBytes(m_c->pos() - n, n))
		{
			m_c->fail(std::string(what) + " of a points tree are not all zero");
		}
	}

	void upperNode(const Coord &origin)
	{
		++m_upperCount;
		m_upperStarts.push_back(m_c->pos());
		// Upper nodes never nest: one pair of masks serves them all.
		Mask &children = m_upperChildren, &values = m_upperValues;
		nodeMasks(g_upperValues, children, values, origin);
		valueTable(values, g_upperValues, "an upper node's values");
		const uint32_t count = countOn(children.data(), children.size());
		// The smallest lower node: two masks and a mask-compression byte.
		if (uint64_t(count) * (2 * (g_lowerValues / 8) + 1) > m_c->remaining())
		{
			m_c->fail("node " + shown(origin) + " has " + std::to_string(count) + " children, more than the bytes left hold");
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
		++m_lowerCount;
		const uint64_t start = m_c->pos();
		Mask &children = m_lowerChildren, &values = m_lowerValues;
		nodeMasks(g_lowerValues, children, values, origin);
		valueTable(values, g_lowerValues, "a lower node's values");
		const uint32_t count = countOn(children.data(), children.size());
		if (uint64_t(count) * (g_leafValues / 8) > m_c->remaining())
		{
			m_c->fail("node " + shown(origin) + " has " + std::to_string(count) + " leaves, more than the bytes left hold");
		}
		// The leaves' masks follow one another: taken in one piece.
		const unsigned char *masks = m_c->take(uint64_t(count) * (g_leafValues / 8), "a leaf's mask");
		const size_t first = m_leafCount;
		m_leafCount += count;
		if (m_countValues)
		{
			for (uint32_t n = 0; n < count; ++n)
			{
				uint64_t words[g_leafWords];
				std::memcpy(words, masks + n * (g_leafValues / 8), sizeof(words));
				m_valueCounts.push_back(uint16_t(countOn(words, g_leafWords)));
			}
		}
		if (m_keepAll)
		{
			// Without a leaf, take() hands no bytes, not even an address to copy from.
			if (count > 0)
			{
				const size_t at = m_leafMasks.size();
				m_leafMasks.resize(at + size_t(count) * g_leafWords);
				std::memcpy(m_leafMasks.data() + at, masks, size_t(count) * (g_leafValues / 8));
			}
			forEachOn(children, [&](uint32_t i) { m_leafOrigins.push_back(leafOriginIn(origin, i)); });
		}
		else if (m_keepBox.hasOverlap(openvdb::CoordBBox::createCube(openvdb::Coord(origin.x, origin.y, origin.z), g_lowerDim)))
		{
			size_t n = 0;
			forEachOn(children,
			          [&](uint32_t i)
			          {
				          const Coord leaf = leafOriginIn(origin, i);
				          const openvdb::Coord xyz(leaf.x, leaf.y, leaf.z);
				          if (m_keepBox.hasOverlap(openvdb::CoordBBox::createCube(xyz, g_leafDim)))
				          {
					          const size_t at = m_leafMasks.size();
					          m_leafMasks.resize(at + g_leafWords);
					          std::memcpy(&m_leafMasks[at], masks + n * (g_leafValues / 8), g_leafValues / 8);
					          m_leafOrigins.push_back(leaf);
					          m_keptLeaves.push_back(first + n);
				          }
				          ++n;
			          });
		}
		m_lowerExtents.emplace_back(start, m_c->pos());
	}

	static Coord leafOriginIn(const Coord &lowerOrigin, uint32_t i)
	{
		return Coord{lowerOrigin.x + int32_t(i >> (2 * g_lowerLog2)) * g_leafDim,
		             lowerOrigin.y + int32_t((i >> g_lowerLog2) & ((1u << g_lowerLog2) - 1)) * g_leafDim,
		             lowerOrigin.z + int32_t(i & ((1u << g_lowerLog2) - 1)) * g_leafDim};
	}

	// An internal node's values, read in full by OpenVDB's readTopology.
	void valueTable(const Mask &valueMask, uint32_t numValues, const char *what)
	{
		const int8_t metadata = m_c->read<int8_t>("a node's mask-compression byte");
		valuesAfterByte(metadata, valueMask.data(), valueMask.size(), numValues, what, nullptr);
	}

	// What follows the mask-compression byte: inactive values, a selection mask, the values.
	void valuesAfterByte(int8_t metadata, const uint64_t *valueMask, size_t maskWords, uint32_t numValues, const char *what,
	                     int64_t *chunkBytes)
	{
		if (metadata < 0 || metadata > 6)
		{
			m_c->fail(std::string(what) + ": mask-compression byte " + std::to_string(metadata) + " is none OpenVDB writes");
		}
		// NO_MASK_AND_ONE_INACTIVE_VAL, MASK_AND_ONE_INACTIVE_VAL, MASK_AND_TWO_INACTIVE_VALS
		if (metadata == 2 || metadata == 4 || metadata == 5)
		{
			skipValues(m_kind.valueSize * (metadata == 5 ? 2 : 1), "inactive values");
		}
		// MASK_AND_NO_INACTIVE_VALS and the two above with a mask
		if (metadata == 3 || metadata == 4 || metadata == 5)
		{
			m_c->skip(numValues / 8, "a selection mask");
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
			skipValues(bytes, what);
			return;
		}
		const int64_t size = m_c->read<int64_t>("a chunk size");
		if (size <= 0)
		{
			// Stored uncompressed. OpenVDB reads -size bytes into a buffer of the expected size
			// before it compares the two.
			const uint64_t stored = uint64_t(0) - uint64_t(size);
			if (stored != bytes)
			{
				m_c->fail(std::string(what) + ": an uncompressed chunk of " + std::to_string(stored) + " bytes where " +
				          std::to_string(bytes) + " are expected");
			}
			skipValues(bytes, what);
			if (chunkBytes)
			{
				*chunkBytes = int64_t(8 + bytes);
			}
			return;
		}
		if (m_compression & openvdb::io::COMPRESS_BLOSC)
		{
			const unsigned char *header = m_c->take(std::min<uint64_t>(uint64_t(size), 16), what);
			checkBloscHeader(*m_c, header, uint64_t(size), bytes, what);
			m_c->skip(uint64_t(size) - 16, what);
		}
		else
		{
			m_c->skip(uint64_t(size), what);
		}
		if (chunkBytes)
		{
			*chunkBytes = 8 + size;
		}
	}

	Cursor *m_c;
	const TreeKind &m_kind;
	uint32_t m_compression;
	bool m_halfFloat;
	// OpenVDB asserts when a points tree's background or tiles hold a value (a leaf made under
	// them would hold it), and an active tile holds no points: their values must all be zero.
	// Values compressed in an internal node's table are not decoded here; with active-mask
	// compression and no active tile, such a table holds none.
	bool m_valuesZero;
	Mask m_upperChildren, m_upperValues, m_lowerChildren, m_lowerValues;
	// Which leaves are recorded: all, or those meeting the box; and whether every leaf's count
	// of values is.
	bool m_keepAll = true;
	openvdb::CoordBBox m_keepBox;
	bool m_countValues = false;
	size_t m_leafCount = 0;
	// The recorded leaves' masks, g_leafWords words each, and origins, in the topology's order;
	// when not all are recorded, their numbers.
	std::vector<uint64_t> m_leafMasks;
	std::vector<Coord> m_leafOrigins;
	std::vector<size_t> m_keptLeaves;
	std::vector<uint16_t> m_valueCounts;
	std::vector<uint64_t> m_upperStarts;
	std::vector<std::pair<uint64_t, uint64_t>> m_lowerExtents;
	uint64_t m_topologyEnd = 0;
	uint64_t m_upperCount = 0;
	uint64_t m_lowerCount = 0;
};

/// "grid N ("name"): ", the start of every message about a grid.
std::string gridPlace(size_t index, const std::string &name);

/// Told where a walk has got to, so that what was walked can be used while the walk goes on.
class TreeWalkObserver
{
  public:
	virtual ~TreeWalkObserver() = default;
	/// The topology and the delayed-load table walked by walk: the topology ends at end.
	virtual void topologyWalked(const TreeWalk &walk, uint64_t end) = 0;
	/// Leaf i's buffer walked; it ends at end.
	virtual void leafWalked(size_t i, uint64_t end) = 0;
};

/// The topology at c, then the buffers, which end at or before the cursor's end.
/// @throw openvdb::IoError through c naming what is wrong; whatever the observer throws.
/// The delayed-load table is read through tableReader; leafOffsets, when not null, receives
/// where each leaf's buffer starts, and where the last ends. With decodePoints, a points tree's
/// compressed arrays are decoded once to see that they decode. Observer, when not null (with
/// leafOffsets, for a tree whose buffers are walked), is told of the topology and of each leaf
/// buffer as they are walked. Returns about what the decoded tree takes in memory.
uint64_t walkTree(Reader &tableReader, Cursor &c, const GridScan &grid, const TreeKind &kind, bool checkBufferEnd,
                  std::vector<uint64_t> *leafOffsets = nullptr, bool decodePoints = false, TreeWalkObserver *observer = nullptr);

/// Walks the grid's topology (for an instance, its parent's) and its leaf buffers' headers
/// within the offsets the scan recorded. Decodes no voxel. Does nothing for a streamed file,
/// walked by the scan.
/// @throw openvdb::IoError naming the file, the grid and what is wrong.
void checkTopology(int fd, const FileScan &scan, size_t gridIndex, const std::string &fileName);

} // namespace OstrelVDB
