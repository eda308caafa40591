// A grid's topology: the root's table and the upper nodes' tables on the calling thread, the lower
// nodes over their own bytes on TBB's workers, then attached with OpenVDB's node API.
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

// A lower node to read: where its bytes lie, where it goes.
struct LowerNodeJob
{
	size_t upper;
	openvdb::Coord origin;
	uint64_t begin, end;
};

// The stream state OpenVDB's readers look at, copied from the stream being read to one of a
// task's own: each task has its own stream metadata too.
class TaskStream
{
  public:
	TaskStream(std::istream &source, const char *bytes, uint64_t begin, uint64_t end, const void *background)
	    : m_buffer(bytes, bytes + (end - begin), std::streamoff(begin)), m_stream(&m_buffer)
	{
		const openvdb::io::StreamMetadata::Ptr sourceMeta = openvdb::io::getStreamMetadataPtr(source);
		m_meta = sourceMeta ? std::make_shared<openvdb::io::StreamMetadata>(*sourceMeta) : std::make_shared<openvdb::io::StreamMetadata>();
		openvdb::io::setStreamMetadataPtr(m_stream, m_meta, /*transfer=*/false);
		openvdb::io::setVersion(m_stream, openvdb::io::getLibraryVersion(source), openvdb::io::getFormatVersion(source));
		openvdb::io::setDataCompression(m_stream, openvdb::io::getDataCompression(source));
		openvdb::io::setGridClass(m_stream, openvdb::io::getGridClass(source));
		openvdb::io::setHalfFloat(m_stream, openvdb::io::getHalfFloat(source));
		openvdb::io::setWriteGridStatsMetadata(m_stream, openvdb::io::getWriteGridStatsMetadata(source));
		m_mappedFile = openvdb::io::getMappedFilePtr(source);
		if (m_mappedFile)
		{
			openvdb::io::setMappedFilePtr(m_stream, m_mappedFile);
		}
		openvdb::io::setGridBackgroundValuePtr(m_stream, background);
	}

	std::istream &stream() { return m_stream; }

  private:
	MemoryStreamBuf m_buffer;
	std::istream m_stream;
	openvdb::io::StreamMetadata::Ptr m_meta;
	openvdb::SharedPtr<openvdb::io::MappedFile> m_mappedFile;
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
	for (auto off = childMask.beginOff(); off; ++off)
	{
		node.addTile(off.pos(), values[off.pos()], valueMask.isOn(off.pos()));
	}
}

class DecodeTopology
{
  public:
	DecodeTopology(std::istream &is, const char *bytes, uint64_t begin, uint64_t end, const TreeWalk &walk, const Context &context,
	               const openvdb::CoordBBox *clipBox)
	    : m_is(is), m_bytes(bytes), m_begin(begin), m_end(end), m_walk(walk), m_context(context), m_clipBox(clipBox)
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
	uint64_t position() const
	{
		const std::streamoff at = m_is.tellg();
		if (!m_is || at < 0)
		{
			m_context.fail("the topology ends early");
		}
		return uint64_t(at);
	}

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

	// What Tree::readTopology and RootNode::readTopology read, but for the lower nodes, which are
	// only placed here.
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

		const std::vector<std::pair<uint64_t, uint64_t>> &extents = m_walk.lowerNodeExtents();
		std::vector<UpperType *> uppers;
		uppers.reserve(children);
		std::vector<LowerNodeJob> jobs;
		jobs.reserve(extents.size());
		const std::unique_ptr<ValueType[]> values(new ValueType[UpperType::NUM_VALUES]);
		typename UpperType::NodeMaskType childMask;
		size_t extent = 0;
		for (uint32_t n = 0; n < children; ++n)
		{
			int32_t origin[3];
			m_is.read(reinterpret_cast<char *>(origin), sizeof(origin));
			std::unique_ptr<UpperType> upper(
			    new UpperType(openvdb::PartialCreate(), openvdb::Coord(origin[0], origin[1], origin[2]), background));
			const bool upperKept = !clippedAway(upper->origin(), UpperType::DIM);
			readNodeTable(m_is, *upper, childMask, values.get(), fromHalf);
			if (!m_is)
			{
				m_context.fail("the topology ends early");
			}
			uint64_t at = position();
			for (auto on = childMask.beginOn(); on; ++on, ++extent)
			{
				if (extent >= extents.size() || extents[extent].first != at)
				{
					m_context.fail("the topology holds other nodes than its walk found");
				}
				const openvdb::Coord lowerOrigin = upper->offsetToGlobalCoord(on.pos());
				if (upperKept && !clippedAway(lowerOrigin, LowerType::DIM))
				{
					jobs.push_back({uppers.size(), lowerOrigin, at, extents[extent].second});
				}
				at = extents[extent].second;
			}
			m_is.seekg(std::streamoff(at));
			if (upperKept)
			{
				uppers.push_back(upper.get());
				root.addChild(upper.release());
			}
		}
		if (extent != extents.size() || position() != m_end)
		{
			m_context.fail("the topology holds other nodes than its walk found");
		}

		std::vector<std::unique_ptr<LowerType>> lowers(jobs.size());
		const auto decodeRange = [&](const tbb::blocked_range<size_t> &range)
		{
			TaskStream task(m_is, m_bytes, m_begin, m_end, &root.background());
			std::istream &is = task.stream();
			const std::unique_ptr<ValueType[]> lowerValues(new ValueType[LowerType::NUM_VALUES]);
			typename LowerType::NodeMaskType leafMask;
			for (size_t j = range.begin(); j < range.end(); ++j)
			{
				is.seekg(std::streamoff(jobs[j].begin));
				std::unique_ptr<LowerType> lower(new LowerType(openvdb::PartialCreate(), jobs[j].origin, background));
				readNodeTable(is, *lower, leafMask, lowerValues.get(), fromHalf);
				if (!is)
				{
					m_context.fail("lower node " + std::to_string(j) + " ends early");
				}
				for (auto on = leafMask.beginOn(); on; ++on)
				{
					std::unique_ptr<LeafType> leaf(
					    new LeafType(openvdb::PartialCreate(), lower->offsetToGlobalCoord(on.pos()), background));
					leaf->readTopology(is, fromHalf);
					lower->addChild(leaf.release());
				}
				lowers[j] = std::move(lower);
				if (!is || uint64_t(is.tellg()) != jobs[j].end)
				{
					m_context.fail("lower node " + std::to_string(j) + " does not end where its walk ends");
				}
			}
		};
		if (jobs.size() < g_parallelTopologyLowerNodes)
		{
			decodeRange(tbb::blocked_range<size_t>(0, jobs.size()));
		}
		else
		{
			parallelFor(tbb::blocked_range<size_t>(0, jobs.size(), 8), decodeRange);
		}
		for (size_t j = 0; j < jobs.size(); ++j)
		{
			uppers[jobs[j].upper]->addChild(lowers[j].release());
		}
	}

	std::istream &m_is;
	const char *m_bytes;
	uint64_t m_begin, m_end;
	const TreeWalk &m_walk;
	const Context &m_context;
	const openvdb::CoordBBox *m_clipBox;
};

} // namespace

void decodeTopology(openvdb::GridBase &grid, std::istream &is, const char *bytes, uint64_t begin, uint64_t end, const GridScan &tree,
                    const Context &context, const TreeWalk *walked, const openvdb::CoordBBox *clipBox)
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
		walk->topology();
		walked = &*walk;
	}
	if (walked->topologyEnd() < begin || walked->topologyEnd() > end)
	{
		context.fail("the topology's walk ends outside its bytes");
	}
	DecodeTopology decode(is, bytes, begin, walked->topologyEnd(), *walked, context, clipBox);
	if (!grid.apply<openvdb::GridTypes>(decode))
	{
		grid.readTopology(is);
	}
}

} // namespace OstrelVDB
