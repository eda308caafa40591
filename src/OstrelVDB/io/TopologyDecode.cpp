// A grid's topology: the root's table on the calling thread; each upper node's table and each
// lower node with its leaves' masks over their own bytes, found by the walk, on TBB's workers; then
// all attached with OpenVDB's node API.
#include "io/TopologyDecode.h"
#include "io/MemoryStream.h"
#include "util/TaskHandOff.h"

#include <openvdb/io/Compression.h>
#include <openvdb/openvdb.h>

#include <tbb/blocked_range.h>

#include <memory>
#include <optional>
#include <vector>

namespace OstrelVDB
{

namespace
{

// A node to read: which upper node it is or goes into, where its bytes lie.
struct NodeJob
{
	size_t upper;
	openvdb::Coord origin;
	uint64_t begin, end;
};

// An upper node's table holds eight times a lower node's values.
const size_t g_upperNodeWork = 8;

// The stream state OpenVDB's readers look at, taken from the stream being read on the calling
// thread: a stream's iword and pword grow its storage when asked for an index it has not held
// yet, so tasks must not ask the shared stream.
struct StreamState
{
	explicit StreamState(std::istream &source)
	    : libraryVersion(openvdb::io::getLibraryVersion(source)), formatVersion(openvdb::io::getFormatVersion(source)),
	      compression(openvdb::io::getDataCompression(source)), gridClass(openvdb::io::getGridClass(source)),
	      halfFloat(openvdb::io::getHalfFloat(source)), writeGridStats(openvdb::io::getWriteGridStatsMetadata(source)),
	      mappedFile(openvdb::io::getMappedFilePtr(source))
	{
	}

	openvdb::VersionId libraryVersion;
	uint32_t formatVersion, compression, gridClass;
	bool halfFloat, writeGridStats;
	openvdb::SharedPtr<openvdb::io::MappedFile> mappedFile;
};

// A task's own stream over the topology's bytes, in that state, with stream metadata of its own.
class TaskStream
{
  public:
	TaskStream(const StreamState &state, const openvdb::io::StreamMetadata &meta, const char *bytes, uint64_t begin, uint64_t end,
	           const void *background)
	    : m_meta(std::make_shared<openvdb::io::StreamMetadata>(meta)), m_mappedFile(state.mappedFile),
	      m_buffer(bytes, bytes + (end - begin), std::streamoff(begin)), m_stream(&m_buffer)
	{
		openvdb::io::setStreamMetadataPtr(m_stream, m_meta, /*transfer=*/false);
		openvdb::io::setVersion(m_stream, state.libraryVersion, state.formatVersion);
		openvdb::io::setDataCompression(m_stream, state.compression);
		openvdb::io::setGridClass(m_stream, state.gridClass);
		openvdb::io::setHalfFloat(m_stream, state.halfFloat);
		openvdb::io::setWriteGridStatsMetadata(m_stream, state.writeGridStats);
		if (m_mappedFile)
		{
			openvdb::io::setMappedFilePtr(m_stream, m_mappedFile);
		}
		openvdb::io::setGridBackgroundValuePtr(m_stream, background);
	}

	std::istream &stream() { return m_stream; }

  private:
	// Declared first, so that the stream, which points at them, goes first.
	openvdb::io::StreamMetadata::Ptr m_meta;
	openvdb::SharedPtr<openvdb::io::MappedFile> m_mappedFile;
	MemoryStreamBuf m_buffer;
	std::istream m_stream;
};

// An internal node's masks and values as InternalNode::readTopology reads them, set through the
// node's API: the tiles' values, active or not; the values under children are dropped, as OpenVDB
// drops them. Read into locals first, so that a read that throws (a damaged chunk) leaves no node
// half made: OpenVDB's own reader loads the child mask before the children exist, and a node
// destroyed then deletes tile values as children.
template <typename NodeType>
void readNodeTable(std::istream &is, NodeType &node, typename NodeType::NodeMaskType &childMask, typename NodeType::ValueType *values,
                   bool fromHalf)
{
	typename NodeType::NodeMaskType valueMask;
	childMask.load(is);
	valueMask.load(is);
	openvdb::io::readCompressedValues(is, values, NodeType::NUM_VALUES, valueMask, fromHalf);
	// Word by word: a mask's off-iterator, searching for each next bit, costs more than the stores.
	for (openvdb::Index w = 0; w < NodeType::NodeMaskType::WORD_COUNT; ++w)
	{
		const uint64_t children = childMask.template getWord<uint64_t>(w), active = valueMask.template getWord<uint64_t>(w);
		for (openvdb::Index b = 0; b < 64; ++b)
		{
			if (!((children >> b) & 1))
			{
				node.addTile(w * 64 + b, values[w * 64 + b], (active >> b) & 1);
			}
		}
	}
}

class DecodeTopology
{
  public:
	DecodeTopology(std::istream &is, const openvdb::io::StreamMetadata &meta, const char *bytes, uint64_t begin, uint64_t end,
	               const TreeWalk &walk, const Context &context, bool serial, const openvdb::CoordBBox *clipBox)
	    : m_is(is), m_meta(meta), m_bytes(bytes), m_begin(begin), m_end(end), m_walk(walk), m_context(context), m_serial(serial),
	      m_clipBox(clipBox)
	{
	}

	template <typename GridType> void operator()(GridType &grid) const
	{
		using TreeType = typename GridType::TreeType;
		if constexpr (TreeType::DEPTH != 4)
		{
			grid.readTopology(m_is);
		}
		else
		{
			decode<TreeType>(grid.tree(), grid.saveFloatAsHalf());
		}
	}

  private:
	template <typename T> T read() const
	{
		T value;
		m_is.read(reinterpret_cast<char *>(&value), sizeof(T));
		return value;
	}

	// Whether a clip to the box would leave a node of that origin and size as the background.
	bool clippedAway(const openvdb::Coord &origin, int32_t dim) const
	{
		return m_clipBox && !m_clipBox->hasOverlap(openvdb::CoordBBox(origin, origin.offsetBy(dim - 1)));
	}

	// What Tree::readTopology reads. The upper nodes' tables, 32^3 values each, are most of a small
	// tree's topology, so they are tasks as the lower nodes are.
	template <typename TreeType> void decode(TreeType &tree, bool fromHalf) const
	{
		using RootType = typename TreeType::RootNodeType;
		using UpperType = typename RootType::ChildNodeType;
		using LowerType = typename UpperType::ChildNodeType;
		using LeafType = typename LowerType::ChildNodeType;
		using ValueType = typename TreeType::ValueType;

		// The buffer count, which OpenVDB only warns about.
		read<int32_t>();
		const ValueType background = read<ValueType>();
		tree.clearAllAccessors();
		// Built fresh, so that the background is the one read bit for bit.
		tree.root() = RootType(background);
		RootType &root = tree.root();
		openvdb::io::setGridBackgroundValuePtr(m_is, &root.background());
		const uint32_t tiles = read<uint32_t>(), children = read<uint32_t>();
		if (!m_is)
		{
			m_context.fail("the topology ends early");
		}
		for (uint32_t n = 0; n < tiles; ++n)
		{
			int32_t origin[3];
			m_is.read(reinterpret_cast<char *>(origin), sizeof(origin));
			const ValueType value = read<ValueType>();
			const bool active = read<uint8_t>() != 0;
			root.addTile(openvdb::Coord(origin[0], origin[1], origin[2]), value, active);
		}

		const std::vector<uint64_t> &upperStarts = m_walk.upperNodeStarts();
		const std::vector<std::pair<uint64_t, uint64_t>> &extents = m_walk.lowerNodeExtents();
		if (upperStarts.size() != children)
		{
			m_context.fail("the topology holds other nodes than its walk found");
		}
		// Where each node's bytes lie, from the walk, and the upper nodes' child masks: all the
		// tasks need to know.
		std::vector<NodeJob> upperJobs, lowerJobs;
		upperJobs.reserve(children);
		lowerJobs.reserve(extents.size());
		typename UpperType::NodeMaskType childMask;
		size_t extent = 0;
		for (uint32_t n = 0; n < children; ++n)
		{
			int32_t xyz[3];
			m_is.seekg(std::streamoff(upperStarts[n] - sizeof(xyz)));
			m_is.read(reinterpret_cast<char *>(xyz), sizeof(xyz));
			childMask.load(m_is);
			if (!m_is)
			{
				m_context.fail("the topology ends early");
			}
			const openvdb::Coord origin(xyz[0], xyz[1], xyz[2]);
			const size_t firstExtent = extent;
			extent += childMask.countOn();
			if (extent > extents.size())
			{
				m_context.fail("the topology holds other nodes than its walk found");
			}
			// The table ends where the first child starts, or the next upper node or the topology.
			const uint64_t tableEnd = extent > firstExtent ? extents[firstExtent].first
			                          : n + 1 < children   ? upperStarts[n + 1] - sizeof(xyz)
			                                               : m_end;
			if (clippedAway(origin, UpperType::DIM))
			{
				continue;
			}
			const size_t upper = upperJobs.size();
			upperJobs.push_back({upper, origin, upperStarts[n], tableEnd});
			size_t k = firstExtent;
			for (auto on = childMask.beginOn(); on; ++on, ++k)
			{
				const openvdb::Index i = on.pos();
				openvdb::Coord local(int32_t(i >> (2 * UpperType::LOG2DIM)),
				                     int32_t((i >> UpperType::LOG2DIM) & ((1u << UpperType::LOG2DIM) - 1)),
				                     int32_t(i & ((1u << UpperType::LOG2DIM) - 1)));
				local <<= LowerType::TOTAL;
				const openvdb::Coord lowerOrigin = origin + local;
				if (!clippedAway(lowerOrigin, LowerType::DIM))
				{
					lowerJobs.push_back({upper, lowerOrigin, extents[k].first, extents[k].second});
				}
			}
		}
		if (extent != extents.size())
		{
			m_context.fail("the topology holds other nodes than its walk found");
		}

		std::vector<std::unique_ptr<UpperType>> uppers(upperJobs.size());
		std::vector<std::unique_ptr<LowerType>> lowers(lowerJobs.size());
		// Jobs [0, uppers) are upper nodes' tables, the rest lower nodes with their leaves' masks.
		const StreamState state(m_is);
		const auto decodeRange = [&](const tbb::blocked_range<size_t> &range)
		{
			TaskStream task(state, m_meta, m_bytes, m_begin, m_end, &root.background());
			std::istream &is = task.stream();
			std::unique_ptr<ValueType[]> upperValues, lowerValues;
			typename UpperType::NodeMaskType upperChildren;
			typename LowerType::NodeMaskType leafMask;
			for (size_t j = range.begin(); j < range.end(); ++j)
			{
				const bool isUpper = j < upperJobs.size();
				const NodeJob &job = isUpper ? upperJobs[j] : lowerJobs[j - upperJobs.size()];
				std::unique_ptr<ValueType[]> &values = isUpper ? upperValues : lowerValues;
				if (!values)
				{
					values.reset(new ValueType[isUpper ? UpperType::NUM_VALUES : LowerType::NUM_VALUES]);
				}
				is.seekg(std::streamoff(job.begin));
				if (isUpper)
				{
					std::unique_ptr<UpperType> node(new UpperType(openvdb::PartialCreate(), job.origin, background));
					readNodeTable(is, *node, upperChildren, values.get(), fromHalf);
					uppers[j] = std::move(node);
				}
				else
				{
					std::unique_ptr<LowerType> node(new LowerType(openvdb::PartialCreate(), job.origin, background));
					readNodeTable(is, *node, leafMask, values.get(), fromHalf);
					if (!is)
					{
						m_context.fail("the topology ends early");
					}
					for (auto on = leafMask.beginOn(); on; ++on)
					{
						std::unique_ptr<LeafType> leaf(
						    new LeafType(openvdb::PartialCreate(), node->offsetToGlobalCoord(on.pos()), background));
						leaf->readTopology(is, fromHalf);
						node->addChild(leaf.release());
					}
					lowers[j - upperJobs.size()] = std::move(node);
				}
				if (!is || uint64_t(is.tellg()) != job.end)
				{
					m_context.fail(std::string(isUpper ? "an upper" : "a lower") + " node at offset " + std::to_string(job.begin) +
					               " does not end where its walk ends");
				}
			}
		};
		const size_t jobs = upperJobs.size() + lowerJobs.size();
		if (m_serial || upperJobs.size() * g_upperNodeWork + lowerJobs.size() < g_parallelTopologyWork)
		{
			decodeRange(tbb::blocked_range<size_t>(0, jobs));
		}
		else
		{
			parallelFor(tbb::blocked_range<size_t>(0, jobs, 1), decodeRange);
		}
		for (size_t j = 0; j < lowerJobs.size(); ++j)
		{
			uppers[lowerJobs[j].upper]->addChild(lowers[j].release());
		}
		for (std::unique_ptr<UpperType> &upper : uppers)
		{
			root.addChild(upper.release());
		}
		m_is.seekg(std::streamoff(m_end));
	}

	std::istream &m_is;
	const openvdb::io::StreamMetadata &m_meta;
	const char *m_bytes;
	uint64_t m_begin, m_end;
	const TreeWalk &m_walk;
	const Context &m_context;
	bool m_serial;
	const openvdb::CoordBBox *m_clipBox;
};

} // namespace

void decodeTopology(openvdb::GridBase &grid, std::istream &is, const openvdb::io::StreamMetadata &meta, const char *bytes, uint64_t begin,
                    uint64_t end, const GridScan &tree, const Context &context, bool serial, const TreeWalk *walked,
                    const openvdb::CoordBBox *clipBox)
{
	const TreeKind *kind = treeKind(tree.typeName);
	if (!kind || openvdb::io::getFormatVersion(is) < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
	{
		grid.readTopology(is);
		return;
	}
	std::optional<Reader> reader;
	std::optional<Cursor> cursor;
	std::optional<TreeWalk> walk;
	if (!walked)
	{
		reader.emplace(reinterpret_cast<const unsigned char *>(bytes), begin, end - begin);
		cursor.emplace(*reader, begin, end, context);
		walk.emplace(*cursor, *kind, tree.compression, tree.halfFloat);
		walk->topology(end);
		walked = &*walk;
	}
	if (walked->topologyEnd() < begin || walked->topologyEnd() > end)
	{
		context.fail("the topology's walk ends outside its bytes");
	}
	DecodeTopology decode(is, meta, bytes, begin, walked->topologyEnd(), *walked, context, serial, clipBox);
	if (!grid.apply<openvdb::GridTypes>(decode))
	{
		grid.readTopology(is);
	}
}

} // namespace OstrelVDB
