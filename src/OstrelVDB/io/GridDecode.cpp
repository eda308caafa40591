// The first read of a grid: pread into private memory, the walk, then OpenVDB's decode.
#include "io/GridDecode.h"
#include "io/DecodeBuffer.h"
#include "io/DescriptorBuild.h"
#include "io/MemoryBudget.h"
#include "io/MemoryStream.h"
#include "io/TopologyDecode.h"
#include "util/TaskHandOff.h"
#include "io/TreeWalk.h"

#include <openvdb/openvdb.h>

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>
#include <vector>

namespace OstrelVDB
{

namespace
{

// n bytes at pos into out.
void readFully(const ScannedFile &file, uint64_t pos, uint64_t n, char *out)
{
	uint64_t got = 0;
	while (got < n)
	{
		const ssize_t r = ::pread(file.fd(), out + got, n - got, off_t(pos + got));
		if (r < 0 && errno == EINTR)
		{
			continue;
		}
		if (r <= 0)
		{
			failedRead(file.fd(), file.filename(), std::string(), pos, n, got, r < 0 ? errno : 0);
		}
		got += uint64_t(r);
	}
}

// A seekable stream buffer over [begin, end) of the file, read with pread a window at a time.
class FileStreamBuf : public std::streambuf
{
  public:
	FileStreamBuf(const ScannedFile &file, uint64_t begin, uint64_t end) : m_file(file), m_begin(begin), m_end(end), m_at(begin)
	{
		setg(nullptr, nullptr, nullptr);
	}

  protected:
	int_type underflow() override
	{
		if (gptr() && gptr() < egptr())
		{
			return traits_type::to_int_type(*gptr());
		}
		const uint64_t pos = m_at + uint64_t(gptr() - eback());
		if (pos >= m_end)
		{
			return traits_type::eof();
		}
		const uint64_t n = std::min<uint64_t>(g_walkWindow, m_end - pos);
		m_buffer.resize(n);
		readFully(m_file, pos, n, m_buffer.data());
		m_at = pos;
		setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + n);
		return traits_type::to_int_type(*gptr());
	}

	pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
	{
		const uint64_t current = m_at + uint64_t(gptr() - eback());
		off_type at = off + off_type(dir == std::ios_base::cur ? current : (dir == std::ios_base::end ? m_end : 0));
		return seekpos(pos_type(at), which);
	}

	pos_type seekpos(pos_type pos, std::ios_base::openmode) override
	{
		const uint64_t at = uint64_t(off_type(pos));
		if (off_type(pos) < off_type(m_begin) || at > m_end)
		{
			return pos_type(off_type(-1));
		}
		if (eback() && at >= m_at && at <= m_at + m_buffer.size())
		{
			setg(eback(), eback() + (at - m_at), egptr());
		}
		else
		{
			m_at = at;
			setg(nullptr, nullptr, nullptr);
		}
		return pos;
	}

  private:
	const ScannedFile &m_file;
	uint64_t m_begin, m_end, m_at;
	std::vector<char> m_buffer;
};

// What OpenVDB's Archive::readGrid tags a grid's stream with before the topology.
openvdb::io::StreamMetadata::Ptr tagForGrid(std::istream &is, const FileScan &scan, const GridScan &tree, const openvdb::GridBase &grid)
{
	openvdb::io::StreamMetadata::Ptr meta(new openvdb::io::StreamMetadata);
	meta->setHalfFloat(grid.saveFloatAsHalf());
	tagAsFile(is, scan, meta, tree.compression);
	meta->gridMetadata() = static_cast<const openvdb::MetaMap &>(grid);
	openvdb::io::setGridClass(is, grid.getGridClass());
	openvdb::io::setGridBackgroundValuePtr(is, nullptr);
	meta->setLeaf(0);
	return meta;
}

// The leaf buffers of a grid of one of OpenVDB's value trees, each leaf's own readBuffers over
// its bytes, in parallel. Every task has a stream and stream metadata of its own (readBuffers
// counts leaves in it).
class DecodeLeaves
{
  public:
	DecodeLeaves(const FileScan &scan, const GridScan &tree, const openvdb::io::StreamMetadata &meta, const char *window,
	             uint64_t windowPos, const std::vector<uint64_t> &offsets, size_t first, size_t last, bool serial)
	    : m_scan(scan), m_tree(tree), m_meta(meta), m_window(window), m_windowPos(windowPos), m_offsets(offsets), m_first(first),
	      m_last(last), m_serial(serial)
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
			std::vector<LeafType *> leaves;
			leaves.reserve(m_offsets.size());
			grid.tree().getNodes(leaves);
			if (leaves.size() + 1 != m_offsets.size())
			{
				throw openvdb::IoError("the tree read has " + std::to_string(leaves.size()) + " leaves, its walk " +
				                       std::to_string(m_offsets.size() - 1));
			}
			const void *background = &grid.tree().background();
			const bool fromHalf = grid.saveFloatAsHalf();
			const auto decodeRange = [&](const tbb::blocked_range<size_t> &range)
			{
				const uint64_t from = m_offsets[range.begin()] - m_windowPos;
				const uint64_t to = m_offsets[range.end()] - m_windowPos;
				MemoryStreamBuf buffer(m_window + from, m_window + to, std::streamoff(m_offsets[range.begin()]));
				std::istream is(&buffer);
				openvdb::io::StreamMetadata::Ptr meta(new openvdb::io::StreamMetadata(m_meta));
				openvdb::io::setStreamMetadataPtr(is, meta, false);
				openvdb::io::setVersion(is, openvdb::VersionId(m_scan.libraryMajor, m_scan.libraryMinor), m_scan.fileVersion);
				openvdb::io::setDataCompression(is, m_tree.compression);
				openvdb::io::setGridClass(is, grid.getGridClass());
				openvdb::io::setGridBackgroundValuePtr(is, background);
				for (size_t i = range.begin(); i < range.end(); ++i)
				{
					is.seekg(std::streamoff(m_offsets[i]));
					leaves[i]->readBuffers(is, fromHalf);
					if (!is || uint64_t(is.tellg()) != m_offsets[i + 1])
					{
						throw openvdb::IoError("leaf " + std::to_string(i) + "'s buffer does not end where its walk ends");
					}
				}
			};
			if (m_serial)
			{
				decodeRange(tbb::blocked_range<size_t>(m_first, m_last));
			}
			else
			{
				parallelFor(tbb::blocked_range<size_t>(m_first, m_last, 64), decodeRange);
			}
		}
	}

  private:
	const FileScan &m_scan;
	const GridScan &m_tree;
	const openvdb::io::StreamMetadata &m_meta;
	const char *m_window;
	uint64_t m_windowPos;
	const std::vector<uint64_t> &m_offsets;
	size_t m_first, m_last;
	bool m_serial;
};

// Room beyond the estimate for what a decode allocates besides the grid: the decompressors'
// buffers, the streams, the heap's own overhead.
const uint64_t g_decodeSlack = uint64_t(16) << 20;
// What a worker thread takes of the address space when it starts: its stack, and the heap arena
// the C library reserves for it. Under a tight address-space limit a thread that cannot start
// fails inside TBB, so the leaves are decoded on the calling thread instead.
const uint64_t g_threadAddressSpace = uint64_t(72) << 20;

bool decodeSerially(const MemoryHeadroom &headroom, uint64_t neededBytes)
{
	if (headroom.addressSpaceBytes == UINT64_MAX)
	{
		return false;
	}
	const uint64_t threads = uint64_t(std::max(1, tbb::this_task_arena::max_concurrency()));
	return headroom.addressSpaceBytes < neededBytes + threads * g_threadAddressSpace;
}

// Reads the tree of the grid at treeIndex into grid (a fresh descriptor of that grid). Every byte
// OpenVDB decodes was walked in the same private memory, so a file rewritten meanwhile gives a
// walk's error, never bytes that no walk saw.
void decodeTree(const ScannedFile &file, size_t treeIndex, openvdb::GridBase &grid, uint64_t windowBytes)
{
	const FileScan &scan = file.scan();
	const GridScan &tree = scan.grids[treeIndex];
	const uint64_t begin = uint64_t(tree.topologyPos), end = uint64_t(tree.treeEnd);
	Context context{&file.filename(), gridPlace(treeIndex, tree.name)};
	if (end < begin)
	{
		context.fail("the tree's bytes end before they start");
	}
	const TreeKind *kind = treeKind(tree.typeName);
	const bool parallel = kind && buffersWalkable(*kind);
	// Refused before the bytes that would not fit are allocated, and again once the walk knows
	// what the decoded tree needs.
	const std::string place = "\"" + shownFileName(file.filename()) + "\": " + context.where;
	const MemoryHeadroom headroom = memoryHeadroom();
	bool serial = false;
	// The delayed-load table lies before the topology: read in one piece of its own size.
	Reader tableReader(file.fd(), scan.fileSize, tree.delayedLoadBytes);
	std::vector<uint64_t> offsets;

	// Points and point-index trees are walked and read in one pass each: in one piece, however
	// large. A type registered by the host is not walked and streams through its own reader.
	if (end - begin <= windowBytes || (kind && !parallel))
	{
		checkMemoryFor(place, (end - begin) + g_decodeSlack, headroom);
		// Not zeroed first: every byte is read over.
		DecodeBuffer bytes(end - begin);
		readFully(file, begin, end - begin, bytes.data());
		if (kind)
		{
			Reader reader(reinterpret_cast<const unsigned char *>(bytes.data()), begin, end - begin);
			Cursor c(reader, begin, end, context);
			const uint64_t needed = (end - begin) +
			                        walkTree(tableReader, c, tree, *kind, scan.hasGridOffsets, parallel ? &offsets : nullptr, true) +
			                        g_decodeSlack;
			checkMemoryFor(place, needed, headroom);
			serial = decodeSerially(headroom, needed);
		}
		MemoryStreamBuf buffer(bytes.data(), bytes.data() + (end - begin), std::streamoff(begin));
		std::istream is(&buffer);
		const openvdb::io::StreamMetadata::Ptr meta = tagForGrid(is, scan, tree, grid);
		decodeTopology(grid, is, *meta, bytes.data(), begin, end, tree, context, serial);
		if (!parallel)
		{
			grid.readBuffers(is);
		}
		else
		{
			DecodeLeaves decode(scan, tree, *meta, bytes.data(), begin, offsets, 0, offsets.size() - 1, serial);
			grid.apply<openvdb::GridTypes>(decode);
		}
		if (!is)
		{
			context.fail("the tree ends early");
		}
		return;
	}

	if (!kind)
	{
		FileStreamBuf buffer(file, begin, end);
		std::istream is(&buffer);
		is.exceptions(std::ios_base::badbit);
		// The stream holds the metadata by a plain pointer: kept alive until the tree is read.
		const openvdb::io::StreamMetadata::Ptr meta = tagForGrid(is, scan, tree, grid);
		grid.readTopology(is);
		grid.readBuffers(is);
		if (!is)
		{
			context.fail("the tree ends early");
		}
		return;
	}

	// In windows. The whole tree is walked through the file first, for where the topology and
	// each leaf buffer end; then the topology and each window of leaf buffers are read into
	// memory, walked again there and decoded from there.
	{
		Reader reader(file.fd(), scan.fileSize, g_walkWindow);
		Cursor c(reader, begin, end, context);
		const uint64_t decoded = walkTree(tableReader, c, tree, *kind, scan.hasGridOffsets, &offsets);
		const uint64_t needed = (offsets.front() - begin) + std::min(windowBytes, end - begin) + decoded + g_decodeSlack;
		checkMemoryFor(place, needed, headroom);
		serial = decodeSerially(headroom, needed);
	}
	const auto changed = [&] { context.fail("the tree changed while it was read"); };
	const uint64_t topologyEnd = offsets.front();
	// One buffer for the topology and then each window, so that the windows reuse pages the
	// topology touched.
	DecodeBuffer bytes(topologyEnd - begin);
	readFully(file, begin, topologyEnd - begin, bytes.data());
	Reader topologyReader(reinterpret_cast<const unsigned char *>(bytes.data()), begin, topologyEnd - begin);
	Cursor topologyCursor(topologyReader, begin, topologyEnd, context);
	TreeWalk walk(topologyCursor, *kind, tree.compression, tree.halfFloat);
	walk.topology();
	if (topologyCursor.pos() != topologyEnd || walk.leafCount() + 1 != offsets.size())
	{
		changed();
	}
	openvdb::io::StreamMetadata::Ptr meta;
	{
		MemoryStreamBuf topologyBuffer(bytes.data(), bytes.data() + (topologyEnd - begin), std::streamoff(begin));
		std::istream is(&topologyBuffer);
		meta = tagForGrid(is, scan, tree, grid);
		decodeTopology(grid, is, *meta, bytes.data(), begin, topologyEnd, tree, context, serial, &walk);
		if (!is)
		{
			context.fail("the tree ends early");
		}
	}
	// Decoded: only the walk's record of the topology is needed from here on.
	bytes.trim(std::min(windowBytes, end - topologyEnd));

	for (size_t first = 0; first + 1 < offsets.size();)
	{
		size_t last = first + 1;
		while (last + 1 < offsets.size() && offsets[last + 1] - offsets[first] <= windowBytes)
		{
			++last;
		}
		bytes.resize(offsets[last] - offsets[first]);
		readFully(file, offsets[first], bytes.size(), bytes.data());
		Reader windowReader(reinterpret_cast<const unsigned char *>(bytes.data()), offsets[first], bytes.size());
		Cursor windowCursor(windowReader, offsets[first], offsets[last], context);
		walk.setCursor(windowCursor);
		for (size_t i = first; i < last; ++i)
		{
			walk.leafBuffer(i, nullptr);
			if (windowCursor.pos() != offsets[i + 1])
			{
				changed();
			}
		}
		DecodeLeaves decode(scan, tree, *meta, bytes.data(), offsets[first], offsets, first, last, serial);
		grid.apply<openvdb::GridTypes>(decode);
		first = last;
	}
}

} // namespace

namespace
{

std::atomic<uint64_t> g_windowBytes{uint64_t(32) << 20};

} // namespace

uint64_t decodeWindowBytes()
{
	return g_windowBytes.load(std::memory_order_relaxed);
}

void setDecodeWindowBytes(uint64_t bytes)
{
	g_windowBytes.store(std::max<uint64_t>(bytes, 1), std::memory_order_relaxed);
}

openvdb::GridBase::Ptr decodeGrid(const ScannedFile &file, size_t index, uint64_t windowBytes)
{
	const FileScan &scan = file.scan();
	const GridScan &requested = scan.grids.at(index);
	openvdb::GridBase::Ptr grid = buildDescriptor(scan, index);
	tbb::this_task_arena::isolate(
	    [&]
	    {
		    if (requested.instanceParent.empty())
		    {
			    decodeTree(file, index, *grid, windowBytes);
			    return;
		    }
		    // An instance gets its parent's tree, read for it, as OpenVDB's file reader does.
		    const size_t parentIndex = scan.indexOfUniqueName(requested.instanceParent);
		    openvdb::GridBase::Ptr parent = buildDescriptor(scan, parentIndex);
		    decodeTree(file, parentIndex, *parent, windowBytes);
		    grid->setTree(parent->baseTreePtr());
	    });
	return grid;
}

} // namespace OstrelVDB
