// The walk of a points grid's leaf buffers: every attribute set, array header and page checked
// against the bytes left before OpenVDB reads what it trusts in them.
#include "io/PointsWalk.h"
#include "io/Blosc.h"

#include <openvdb/Metadata.h>
#include <openvdb/io/DelayedLoadMetadata.h>
#include <openvdb/points/AttributeArray.h>
#include <openvdb/points/AttributeGroup.h>
#include <openvdb/points/AttributeSet.h>
#include <openvdb/points/StreamCompression.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace OstrelVDB
{

namespace
{

using openvdb::points::AttributeArray;

// A points leaf holds one 32-bit offset per voxel of its 8^3.
const unsigned g_voxels = 512;
const uint64_t g_offsetBytes = g_voxels * sizeof(uint32_t);
const uint64_t g_maskBytes = g_voxels / 8;
// readCompressedValues' mark for offsets stored as they are.
const uint16_t g_uncompressedOffsets = 0xffff;
// AttributeArray's serialization flags, of which OpenVDB knows the lower four.
const uint8_t g_writeStrided = 0x1, g_writeUniform = 0x2, g_writePaged = 0x8, g_unknownSerialization = 0xf0;

// A registered attribute type and what an element of it stores.
struct AttributeKind
{
	openvdb::NamePair type;
	uint32_t storageSize;
	bool group;
};

// PagedInputStream's state for one attribute index, which runs on from leaf to leaf.
struct PagedStream
{
	uint64_t index = 0, uncompressed = 0;
	std::vector<PointsPage> pages;
};

std::string leafPlace(uint64_t leaf)
{
	return "points leaf " + std::to_string(leaf) + ": ";
}

} // namespace

// The layout PointDataLeafNode::readBuffers reads, leaf after leaf within each pass:
//   0          the compressed size of the leaf's voxel offsets;
//   1          the leaf's descriptor (none once an earlier leaf shared one), its arrays' headers;
//   2..n+1     for attribute i, the page headers its paged arrays' handles read;
//   n+2        the leaf's value mask and voxel offsets;
//   n+3..2n+2  for attribute i, each array's data: the pages its handles begin, or its buffer;
//   2n+3       nothing (OpenVDB's clean-up).
class PointsWalk
{
  public:
	PointsWalk(Cursor &c, uint64_t leafCount, bool decodeData) : m_c(&c), m_leafCount(leafCount), m_decodeData(decodeData) {}

	void run()
	{
		head();
		for (uint64_t leaf = 0; leaf < m_leafCount; ++leaf)
		{
			voxelOffsets(leaf);
		}
		for (uint32_t i = 0; i < m_attributes; ++i)
		{
			for (uint64_t leaf = 0; leaf < m_leafCount; ++leaf)
			{
				if (i < arrayCount(leaf))
				{
					arrayData(i, leaf);
				}
			}
		}
	}

	// Passes 0 to n+1, which every leaf's later parts are placed from: the pass count, the voxel
	// offset sizes, the descriptors and array headers, the page headers.
	void head()
	{
		m_passes = m_c->read<uint16_t>("the points pass count");
		if (m_leafCount == 0)
		{
			// Without a leaf OpenVDB reads nothing in any pass.
			return;
		}
		if (m_passes < 4 || m_passes % 2 != 0)
		{
			m_c->fail("the points pass count " + std::to_string(m_passes) + " is not four and two per attribute");
		}
		m_attributes = (m_passes - 4u) / 2u;

		m_c->need(m_leafCount * 2, "the points leaves' voxel offset sizes");
		m_offsetSizes.resize(m_leafCount);
		for (uint64_t leaf = 0; leaf < m_leafCount; ++leaf)
		{
			m_offsetSizes[leaf] = m_c->read<uint16_t>("a points leaf's voxel offset size");
		}

		m_firstArray.assign(1, 0);
		m_headerStarts.resize(m_leafCount + 1);
		m_descriptorEnds.resize(m_leafCount);
		uint64_t mostArrays = 0;
		for (uint64_t leaf = 0; leaf < m_leafCount; ++leaf)
		{
			m_headerStarts[leaf] = m_c->pos();
			leafDescriptorAndHeaders(leaf);
			mostArrays = std::max(mostArrays, arrayCount(leaf));
		}
		m_headerStarts[m_leafCount] = m_c->pos();
		// OpenVDB finds where the voxel offsets lie from the pass count alone.
		if (mostArrays != m_attributes)
		{
			m_c->fail("the points pass count " + std::to_string(m_passes) + " is for " + std::to_string(m_attributes) +
			          " attributes, the leaves hold up to " + std::to_string(mostArrays));
		}

		m_streams.resize(m_attributes);
		for (uint32_t i = 0; i < m_attributes; ++i)
		{
			for (uint64_t leaf = 0; leaf < m_leafCount; ++leaf)
			{
				if (i < arrayCount(leaf))
				{
					pageHeader(i, leaf);
				}
			}
			// The data pass reads a page where a handle finds the previous one full: only pages
			// filled exactly keep it in step.
			const PagedStream &stream = m_streams[i];
			if (stream.index != stream.uncompressed)
			{
				m_c->fail("attribute " + std::to_string(i) + ": its last page holds " + std::to_string(stream.uncompressed) +
				          " bytes, its arrays " + std::to_string(stream.index));
			}
		}
	}

	// Where each later part lies, from the head just walked up to the cursor: each leaf's voxel
	// offsets, then per attribute each array's own buffer or the page its handle begins. Returns
	// where the buffers end.
	uint64_t placeParts()
	{
		uint64_t at = m_c->pos();
		const auto advance = [&](uint64_t bytes)
		{
			if (bytes > m_c->end() - at)
			{
				m_c->fail("the points leaf buffers' parts run past offset " + std::to_string(m_c->end()));
			}
			at += bytes;
		};
		m_voxelStarts.resize(m_leafCount + 1);
		for (uint64_t leaf = 0; leaf < m_leafCount; ++leaf)
		{
			m_voxelStarts[leaf] = at;
			advance(g_maskBytes + 2 + (m_offsetSizes[leaf] == g_uncompressedOffsets ? g_offsetBytes : m_offsetSizes[leaf]));
		}
		m_voxelStarts[m_leafCount] = at;
		for (uint32_t i = 0; i < m_attributes; ++i)
		{
			for (uint64_t leaf = 0; leaf < m_leafCount; ++leaf)
			{
				if (i >= arrayCount(leaf))
				{
					continue;
				}
				PointsArray &a = array(i, leaf);
				a.begin = a.end = at;
				if (!a.paged)
				{
					advance((a.uniform ? 0 : 1) + a.bytes);
					a.end = at;
				}
				else if (a.startsPage)
				{
					PointsPage &page = m_streams[i].pages[a.page];
					page.begin = at;
					advance(page.compressed < 0 ? page.uncompressed : uint64_t(page.compressed));
					page.end = at;
				}
			}
		}
		return at;
	}

	// Leaf's voxel offsets at c.
	void walkVoxelOffsets(Cursor &c, uint64_t leaf)
	{
		m_c = &c;
		voxelOffsets(leaf);
	}

	// Array i of leaf's own buffer at c, decoded once when compressed.
	void walkArrayBuffer(Cursor &c, uint32_t i, uint64_t leaf)
	{
		m_c = &c;
		const bool decodeData = m_decodeData;
		m_decodeData = true;
		arrayData(i, leaf);
		m_decodeData = decodeData;
	}

	// Page p of attribute i at c, decoded into out.
	void readPage(Cursor &c, uint32_t i, uint32_t p, std::vector<char> &out) const
	{
		const PointsPage &page = m_streams[i].pages[p];
		const std::string what = "attribute " + std::to_string(i) + "'s page " + std::to_string(p);
		if (page.compressed < 0)
		{
			const unsigned char *bytes = c.take(page.uncompressed, "an attribute page");
			out.assign(bytes, bytes + page.uncompressed);
			return;
		}
		const unsigned char *chunk = c.take(uint64_t(page.compressed), "an attribute array's data");
		checkBloscHeader(c, chunk, uint64_t(page.compressed), page.uncompressed, what);
		decodeBlosc(c, chunk, page.uncompressed, out, what);
		out.resize(page.uncompressed);
	}

	uint32_t attributes() const { return m_attributes; }
	uint16_t passes() const { return m_passes; }
	uint64_t arrayCount(uint64_t leaf) const { return m_firstArray[leaf + 1] - m_firstArray[leaf]; }
	const PointsArray &array(uint64_t i, uint64_t leaf) const { return m_arrays[m_firstArray[leaf] + i]; }
	const std::vector<PointsPage> &pages(uint32_t i) const { return m_streams[i].pages; }
	uint64_t headerStart(uint64_t leaf) const { return m_headerStarts[leaf]; }
	uint64_t descriptorEnd(uint64_t leaf) const { return m_descriptorEnds[leaf]; }
	uint64_t sharedDescriptorLeaf() const { return m_hasSharedDescriptor ? m_sharedDescriptorLeaf : m_leafCount; }
	uint64_t voxelStart(uint64_t leaf) const { return m_voxelStarts[leaf]; }

	// About what the decoded leaves' arrays take in memory: their data, and each array's and
	// leaf's own parts.
	uint64_t decodedBytes() const
	{
		uint64_t bytes = m_leafCount * (g_offsetBytes + 256);
		for (const PointsArray &a : m_arrays)
		{
			bytes += a.dataBytes + 256;
		}
		return bytes;
	}

  private:
	PointsArray &array(uint64_t i, uint64_t leaf) { return m_arrays[m_firstArray[leaf] + i]; }

	[[noreturn]] void fail(uint64_t leaf, const std::string &what) const { m_c->fail(leafPlace(leaf) + what); }

	// Pass 1: a descriptor unless an earlier leaf's is shared, then the headers of its arrays.
	void leafDescriptorAndHeaders(uint64_t leaf)
	{
		size_t descriptor = m_sharedDescriptor;
		if (!m_hasSharedDescriptor)
		{
			const uint8_t header = m_c->read<uint8_t>("a points leaf's descriptor flags");
			if (header > 3)
			{
				fail(leaf, "descriptor flags " + std::to_string(header) + " are none OpenVDB reads");
			}
			descriptor = readDescriptor(leaf);
			if (header & 1)
			{
				m_hasSharedDescriptor = true;
				m_sharedDescriptor = descriptor;
				m_sharedDescriptorLeaf = leaf;
			}
			if (header & 2)
			{
				m_c->skip(m_c->read<uint64_t>("a points leaf's skipped byte count"), "a points leaf's skipped bytes");
			}
		}
		m_descriptorEnds[leaf] = m_c->pos();
		for (const uint32_t kind : m_descriptors[descriptor])
		{
			m_arrays.push_back(arrayHeader(leaf, m_kinds[kind]));
		}
		m_firstArray.push_back(m_arrays.size());
	}

	// AttributeSet::Descriptor::read: the types, the name-to-position map, the group map and the
	// metadata (default values, strings).
	size_t readDescriptor(uint64_t leaf)
	{
		const uint64_t count = m_c->read<uint64_t>("the attribute count");
		// Each attribute takes at least two type names, a name and its position.
		if (count > m_c->remaining() / (4 + 4 + 4 + 8))
		{
			fail(leaf, "the attribute count " + std::to_string(count) + " needs more than the " + std::to_string(m_c->remaining()) +
			               " bytes left");
		}
		std::vector<uint32_t> kinds(count);
		uint64_t groupArrays = 0;
		for (uint64_t i = 0; i < count; ++i)
		{
			const std::string type = m_c->readString("an attribute type name", m_c->remaining());
			const std::string codec = m_c->readString("an attribute codec name", m_c->remaining());
			kinds[i] = kindOf(leaf, openvdb::NamePair(type, codec));
			groupArrays += m_kinds[kinds[i]].group ? 1 : 0;
		}
		// Positions index the leaf's arrays: each exactly once.
		std::vector<bool> named(count, false);
		std::string previous;
		for (uint64_t i = 0; i < count; ++i)
		{
			const std::string name = orderedName(leaf, "an attribute name", previous, i == 0);
			const uint64_t position = m_c->read<uint64_t>("an attribute position");
			if (position >= count || named[position])
			{
				fail(leaf, "attribute \"" + clipped(name) + "\" has position " + std::to_string(position) + " of " + std::to_string(count) +
				               ", out of range or taken");
			}
			named[position] = true;
			previous = name;
		}
		const uint64_t groups = m_c->read<uint64_t>("the group count");
		if (groups > m_c->remaining() / (4 + 8))
		{
			fail(leaf,
			     "the group count " + std::to_string(groups) + " needs more than the " + std::to_string(m_c->remaining()) + " bytes left");
		}
		// OpenVDB finds a group's bit by its offset into the group arrays.
		const uint64_t groupBits = groupArrays * sizeof(openvdb::points::GroupType) * CHAR_BIT;
		previous.clear();
		for (uint64_t i = 0; i < groups; ++i)
		{
			const std::string name = orderedName(leaf, "a group name", previous, i == 0);
			const uint64_t offset = m_c->read<uint64_t>("a group offset");
			if (offset >= groupBits)
			{
				fail(leaf, "group \"" + clipped(name) + "\" has offset " + std::to_string(offset) + ", past the " +
				               std::to_string(groupBits) + " bits of its group arrays");
			}
			previous = name;
		}
		descriptorMetadata(leaf);
		m_descriptors.push_back(std::move(kinds));
		return m_descriptors.size() - 1;
	}

	// A name OpenVDB accepts, after the previous one in the order of the map it was written from.
	std::string orderedName(uint64_t leaf, const char *what, const std::string &previous, bool first)
	{
		std::string name = m_c->readString(what, m_c->remaining());
		if (!openvdb::points::AttributeSet::Descriptor::validName(name))
		{
			fail(leaf, std::string(what) + " \"" + clipped(name) + "\" is not a valid name");
		}
		if (!first && !(previous < name))
		{
			fail(leaf, std::string(what) + " \"" + clipped(name) + "\" is out of order or repeated");
		}
		return name;
	}

	uint32_t kindOf(uint64_t leaf, const openvdb::NamePair &type)
	{
		for (size_t k = 0; k < m_kinds.size(); ++k)
		{
			if (m_kinds[k].type == type)
			{
				return uint32_t(k);
			}
		}
		if (!AttributeArray::isRegistered(type))
		{
			fail(leaf, "attribute type \"" + clipped(type.first) + "\" with codec \"" + clipped(type.second) + "\" is not registered");
		}
		// The registered array itself says what an element stores.
		const AttributeArray::Ptr probe = AttributeArray::create(type, 1, 1);
		m_kinds.push_back(
		    AttributeKind{type, uint32_t(probe->storageTypeSize()), type == openvdb::points::GroupAttributeArray::attributeType()});
		return uint32_t(m_kinds.size() - 1);
	}

	// MetaMap::readMeta, as the descriptor keeps default values and strings in it.
	void descriptorMetadata(uint64_t leaf)
	{
		const uint32_t count = m_c->read<uint32_t>("the descriptor's metadata count");
		if (uint64_t(count) * 12 > m_c->remaining())
		{
			fail(leaf, "the descriptor's metadata count " + std::to_string(count) + " needs more than the " +
			               std::to_string(m_c->remaining()) + " bytes left");
		}
		for (uint32_t i = 0; i < count; ++i)
		{
			const std::string name = m_c->readString("a descriptor metadata name", m_c->remaining());
			const std::string type = m_c->readString("a descriptor metadata type name", m_c->remaining());
			const uint32_t size = m_c->read<uint32_t>("a descriptor metadata size");
			const auto entry = [&] { return "descriptor metadata \"" + clipped(name) + "\" of type \"" + clipped(type) + "\""; };
			m_c->need(size, "a descriptor metadata value");
			if (!openvdb::Metadata::isRegisteredType(type))
			{
				// Read as raw bytes, as many as recorded.
			}
			else if (type == openvdb::StringMetadata::staticTypeName())
			{
				stringKey(leaf, name);
			}
			else if (type == openvdb::io::DelayedLoadMetadata::staticTypeName())
			{
				// Its own reader trusts the counts inside it; no writer puts one here.
				fail(leaf, entry() + " does not belong in a descriptor");
			}
			else
			{
				// Every other registered kind reads its fixed size, whatever is recorded.
				const uint32_t fixed = fixedSize(type);
				if (size != fixed)
				{
					fail(leaf, entry() + " records " + std::to_string(size) + " bytes, not " + std::to_string(fixed));
				}
				if (type == openvdb::BoolMetadata::staticTypeName())
				{
					m_c->readBool("a bool metadata value");
					continue;
				}
			}
			m_c->skip(size, "a descriptor metadata value");
		}
	}

	// A string attribute's values index entries "string:N", whose N OpenVDB parses with stoul.
	void stringKey(uint64_t leaf, const std::string &name)
	{
		const std::string prefix = "string:";
		if (name.compare(0, prefix.size(), prefix) != 0)
		{
			return;
		}
		const std::string digits = name.substr(prefix.size());
		const bool decimal = !digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos &&
		                     std::stoull(digits) < std::numeric_limits<uint32_t>::max();
		if (!decimal)
		{
			fail(leaf, "string entry \"" + clipped(name) + "\" has no index OpenVDB reads");
		}
	}

	uint32_t fixedSize(const std::string &type)
	{
		const auto found = m_fixedSizes.find(type);
		if (found != m_fixedSizes.end())
		{
			return found->second;
		}
		const uint32_t size = openvdb::Metadata::createMetadata(type)->size();
		m_fixedSizes.emplace(type, size);
		return size;
	}

	// TypedAttributeArray::readMetadata.
	PointsArray arrayHeader(uint64_t leaf, const AttributeKind &kind)
	{
		const uint64_t recorded = m_c->read<uint64_t>("an attribute array's byte count");
		const uint8_t flags = m_c->read<uint8_t>("an attribute array's flags");
		const uint8_t serialization = m_c->read<uint8_t>("an attribute array's serialization flags");
		const uint32_t size = m_c->read<uint32_t>("an attribute array's size");
		const std::string what =
		    "attribute array of type \"" + clipped(kind.type.first) + "\" with codec \"" + clipped(kind.type.second) + "\"";
		if (serialization & g_unknownSerialization)
		{
			fail(leaf, what + ": serialization flags " + std::to_string(serialization) + " are none OpenVDB reads");
		}
		// The byte count includes the flags and the size.
		if (recorded < sizeof(int16_t) + sizeof(uint32_t))
		{
			fail(leaf, what + ": its byte count " + std::to_string(recorded) + " is shorter than its flags and size");
		}
		PointsArray a;
		a.bytes = recorded - sizeof(int16_t) - sizeof(uint32_t);
		a.size = size;
		a.uniform = serialization & g_writeUniform;
		a.paged = serialization & g_writePaged;
		const uint32_t strideOrTotal = (serialization & g_writeStrided) ? m_c->read<uint32_t>("an attribute array's stride") : 1;
		uint64_t dataSize = strideOrTotal;
		// TypedAttributeArray's own rules for a stride and for a total size.
		if (flags & AttributeArray::CONSTANTSTRIDE)
		{
			dataSize = uint64_t(size) * strideOrTotal;
			if (strideOrTotal == 0 || dataSize > std::numeric_limits<uint32_t>::max())
			{
				fail(leaf, what + ": " + std::to_string(size) + " elements of stride " + std::to_string(strideOrTotal) +
				               " are none OpenVDB holds");
			}
		}
		else if (strideOrTotal < size)
		{
			fail(leaf, what + ": a total of " + std::to_string(strideOrTotal) + " values for " + std::to_string(size) + " elements");
		}
		a.dataBytes = (a.uniform ? 1 : dataSize) * kind.storageSize;
		// A page handle and a uniform value cover the data exactly; only an array's own buffer
		// may be compressed.
		if ((a.paged || a.uniform) && a.bytes != a.dataBytes)
		{
			fail(leaf, what + ": " + std::to_string(a.bytes) + " bytes recorded for " + std::to_string(a.dataBytes) + " of data");
		}
		if (!a.paged)
		{
			m_c->need(a.bytes, "an attribute array's data");
		}
		return a;
	}

	// The size pass of attribute i: PagedInputStream::createHandle, which reads a page's header
	// when the previous page is full.
	void pageHeader(uint32_t i, uint64_t leaf)
	{
		PointsArray &a = array(i, leaf);
		if (!a.paged)
		{
			return;
		}
		PagedStream &stream = m_streams[i];
		if (stream.index == stream.uncompressed)
		{
			const int32_t compressed = m_c->read<int32_t>("a page's compressed size");
			const int64_t uncompressed = compressed > 0 ? int64_t(m_c->read<int32_t>("a page's size")) : -int64_t(compressed);
			// OpenVDB asserts both are non-zero and keeps them as int.
			if (compressed == 0 || uncompressed <= 0 || uncompressed > std::numeric_limits<int32_t>::max())
			{
				fail(leaf, "attribute " + std::to_string(i) + ": a page records " + std::to_string(compressed) + " compressed and " +
				               std::to_string(uncompressed) + " bytes");
			}
			stream.pages.push_back(PointsPage{compressed, uint32_t(uncompressed)});
			stream.index = 0;
			stream.uncompressed = uint64_t(uncompressed);
			a.startsPage = true;
		}
		a.page = uint32_t(stream.pages.size() - 1);
		a.pageIndex = stream.index;
		// OpenVDB asserts that every handle lies inside its page.
		if (a.bytes > stream.uncompressed - stream.index)
		{
			fail(leaf, "attribute " + std::to_string(i) + ": an array of " + std::to_string(a.bytes) + " bytes at " +
			               std::to_string(stream.index) + " runs past its page of " + std::to_string(stream.uncompressed) + " bytes");
		}
		stream.index += a.bytes;
	}

	// The voxel pass: the value mask, then readCompressedValues for PointDataIndex32.
	void voxelOffsets(uint64_t leaf)
	{
		m_c->skip(g_maskBytes, "a points leaf's value mask");
		const uint16_t bytes = m_c->read<uint16_t>("a points leaf's voxel offset size");
		// A read with delayed loading seeks by the first pass's size; the load reads this one.
		if (bytes != m_offsetSizes[leaf])
		{
			fail(leaf,
			     "its voxel offsets record " + std::to_string(bytes) + " bytes, its first pass " + std::to_string(m_offsetSizes[leaf]));
		}
		uint32_t offsets[g_voxels];
		if (bytes == g_uncompressedOffsets)
		{
			std::memcpy(offsets, m_c->take(g_offsetBytes, "a points leaf's voxel offsets"), g_offsetBytes);
		}
		else
		{
			const unsigned char *chunk = m_c->take(bytes, "a points leaf's voxel offsets");
			checkBloscHeader(*m_c, chunk, bytes, g_offsetBytes, leafPlace(leaf) + "its voxel offsets");
			decodeBlosc(*m_c, chunk, g_offsetBytes, reinterpret_cast<char *>(offsets), leafPlace(leaf) + "its voxel offsets");
		}
		// Iterating a leaf's points reads every array up to the last offset. An array holds at
		// least one element, so a leaf cleared of its points keeps arrays longer than that.
		for (unsigned v = 1; v < g_voxels; ++v)
		{
			if (offsets[v] < offsets[v - 1])
			{
				fail(leaf, "its voxel offsets decrease at voxel " + std::to_string(v));
			}
		}
		for (uint64_t i = 0; i < arrayCount(leaf); ++i)
		{
			if (array(i, leaf).size < offsets[g_voxels - 1])
			{
				fail(leaf, "attribute " + std::to_string(i) + " holds " + std::to_string(array(i, leaf).size) +
				               " points, fewer than its voxel offsets' " + std::to_string(offsets[g_voxels - 1]));
			}
		}
	}

	// The data pass of attribute i: a paged array's page when its handle began one, else the
	// array's own buffer (TypedAttributeArray::readBuffers).
	void arrayData(uint32_t i, uint64_t leaf)
	{
		const PointsArray &a = array(i, leaf);
		const std::string what = leafPlace(leaf) + "attribute " + std::to_string(i);
		if (a.paged)
		{
			if (!a.startsPage)
			{
				return;
			}
			const PointsPage &page = m_streams[i].pages[a.page];
			if (page.compressed < 0)
			{
				m_c->skip(page.uncompressed, "an attribute page");
				return;
			}
			dataChunk(uint64_t(page.compressed), page.uncompressed, what + "'s page");
			return;
		}
		const uint8_t compressed = a.uniform ? 0 : m_c->read<uint8_t>("an attribute array's compression flag");
		if (compressed == 1)
		{
			dataChunk(a.bytes, a.dataBytes, what);
			return;
		}
		if (a.bytes != a.dataBytes)
		{
			fail(leaf, "attribute " + std::to_string(i) + ": " + std::to_string(a.bytes) + " bytes stored uncompressed for " +
			               std::to_string(a.dataBytes) + " of data");
		}
		m_c->skip(a.bytes, "an attribute array's data");
	}

	void dataChunk(uint64_t bytes, uint64_t expected, const std::string &what)
	{
		m_c->need(bytes, "an attribute array's data");
		if (m_decodeData)
		{
			// OpenVDB's reader makes a handle for every array before it decodes the first: a
			// chunk that fails to decode there would leave every handle and page not yet read
			// allocated for good, out of any caller's reach. So each is decoded here first.
			const unsigned char *chunk = m_c->take(bytes, "an attribute array's data");
			checkBloscHeader(*m_c, chunk, bytes, expected, what);
			decodeBlosc(*m_c, chunk, expected, m_scratch, what);
			return;
		}
		const uint64_t start = m_c->pos();
		const unsigned char *header = m_c->take(std::min(bytes, g_bloscHeader), "an attribute array's data");
		checkBloscHeader(*m_c, header, bytes, expected, what);
		m_c->skip(bytes - (m_c->pos() - start), "an attribute array's data");
	}

	Cursor *m_c;
	uint64_t m_leafCount;
	bool m_decodeData;
	std::vector<char> m_scratch;
	std::vector<uint16_t> m_offsetSizes;
	std::vector<AttributeKind> m_kinds;
	std::map<std::string, uint32_t> m_fixedSizes;
	// Each descriptor read, as the kinds of its attributes in position order.
	std::vector<std::vector<uint32_t>> m_descriptors;
	bool m_hasSharedDescriptor = false;
	size_t m_sharedDescriptor = 0;
	uint64_t m_sharedDescriptorLeaf = 0;
	uint16_t m_passes = 0;
	uint32_t m_attributes = 0;
	// Where each leaf's part of the descriptor pass starts (and the pass ends), and where its own
	// descriptor ends in it; where each leaf's voxel offsets start (and their pass ends).
	std::vector<uint64_t> m_headerStarts, m_descriptorEnds, m_voxelStarts;
	// Every leaf's arrays, leaf after leaf; leaf l's are [m_firstArray[l], m_firstArray[l + 1]).
	std::vector<PointsArray> m_arrays;
	std::vector<uint64_t> m_firstArray;
	std::vector<PagedStream> m_streams;
};

PointsBuffersWalk::PointsBuffersWalk(Cursor &c, uint64_t leafCount) : m_walk(new PointsWalk(c, leafCount, false))
{
	m_walk->head();
	m_headEnd = c.pos();
	m_end = m_walk->placeParts();
}

PointsBuffersWalk::~PointsBuffersWalk() = default;

uint16_t PointsBuffersWalk::passes() const
{
	return m_walk->passes();
}

uint32_t PointsBuffersWalk::attributes() const
{
	return m_walk->attributes();
}

uint64_t PointsBuffersWalk::arrayCount(uint64_t leaf) const
{
	return m_walk->arrayCount(leaf);
}

const PointsArray &PointsBuffersWalk::array(uint32_t i, uint64_t leaf) const
{
	return static_cast<const PointsWalk &>(*m_walk).array(i, leaf);
}

const std::vector<PointsPage> &PointsBuffersWalk::pages(uint32_t i) const
{
	return m_walk->pages(i);
}

uint64_t PointsBuffersWalk::headerStart(uint64_t leaf) const
{
	return m_walk->headerStart(leaf);
}

uint64_t PointsBuffersWalk::descriptorEnd(uint64_t leaf) const
{
	return m_walk->descriptorEnd(leaf);
}

uint64_t PointsBuffersWalk::sharedDescriptorLeaf() const
{
	return m_walk->sharedDescriptorLeaf();
}

uint64_t PointsBuffersWalk::voxelStart(uint64_t leaf) const
{
	return m_walk->voxelStart(leaf);
}

void PointsBuffersWalk::walkVoxelOffsets(Cursor &c, uint64_t leaf)
{
	m_walk->walkVoxelOffsets(c, leaf);
}

void PointsBuffersWalk::walkArrayBuffer(Cursor &c, uint32_t i, uint64_t leaf)
{
	m_walk->walkArrayBuffer(c, i, leaf);
}

void PointsBuffersWalk::readPage(Cursor &c, uint32_t i, uint32_t page, std::vector<char> &out) const
{
	m_walk->readPage(c, i, page, out);
}

uint64_t walkPointsBuffers(Cursor &c, uint64_t leafCount, bool checkEnd, bool decodeData)
{
	PointsWalk walk(c, leafCount, decodeData);
	walk.run();
	if (checkEnd && c.pos() != c.end())
	{
		c.fail("the points leaf buffers end at offset " + std::to_string(c.pos()) + ", not at the recorded " + std::to_string(c.end()));
	}
	return walk.decodedBytes();
}

} // namespace OstrelVDB
