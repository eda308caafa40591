// The first read of a grid: pread into private memory, the walk, then OpenVDB's decode.
#include "io/GridDecode.h"
#include "io/DecodeBuffer.h"
#include "io/DescriptorBuild.h"
#include "io/LeafBuffers.h"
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

// The leaf buffers first up to last of a grid of one of OpenVDB's value trees, each leaf's own
// readBuffers over its bytes, in parallel; offsets is the walk's record so far of a tree of
// leafCount leaves. The tree's leaves are collected into leaves at the first window, in the
// tree's own type, and reused for the windows after it.
class DecodeLeaves
{
  public:
	DecodeLeaves(const FileScan &scan, const GridScan &tree, const openvdb::io::StreamMetadata &meta, const char *window,
	             uint64_t windowPos, const std::vector<uint64_t> &offsets, size_t leafCount, size_t first, size_t last, bool serial,
	             std::vector<void *> &leaves)
	    : m_scan(scan), m_tree(tree), m_meta(meta), m_window(window), m_windowPos(windowPos), m_offsets(offsets), m_leafCount(leafCount),
	      m_first(first), m_last(last), m_serial(serial), m_leaves(leaves)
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
			if (m_leaves.empty())
			{
				const std::vector<LeafType *> leaves = treeLeaves(grid.tree(), m_leafCount);
				m_leaves.assign(leaves.begin(), leaves.end());
			}
			const auto decodeRange = [&](const tbb::blocked_range<size_t> &range)
			{
				LeafBufferStream stream(m_scan, m_tree, m_meta, grid);
				stream.setBytes(m_window + (m_offsets[range.begin()] - m_windowPos), m_offsets[range.begin()], m_offsets[range.end()]);
				for (size_t i = range.begin(); i < range.end(); ++i)
				{
					stream.read(*static_cast<LeafType *>(m_leaves[i]), i, m_offsets);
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
	size_t m_leafCount, m_first, m_last;
	bool m_serial;
	std::vector<void *> &m_leaves;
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

// Decodes what the walk has just walked, in the walk's own kept bytes: the topology once it is
// walked (first refusing a tree whose decode would not fit), then each window of leaf buffers
// once the next leaf would take it past its size (a window holds one leaf at least), and the
// last at the end.
class WindowedDecode : public TreeWalkObserver
{
  public:
	WindowedDecode(const ScannedFile &file, const GridScan &tree, openvdb::GridBase &grid, Reader &reader,
	               const std::vector<uint64_t> &offsets, uint64_t windowBytes, uint64_t keptBytes, const Context &context,
	               const std::string &place, const MemoryHeadroom &headroom)
	    : m_file(file), m_tree(tree), m_grid(grid), m_reader(reader), m_offsets(offsets), m_windowBytes(windowBytes),
	      m_keptBytes(keptBytes), m_context(context), m_place(place), m_headroom(headroom)
	{
	}

	void topologyWalked(const TreeWalk &walk, uint64_t end) override
	{
		const uint64_t begin = uint64_t(m_tree.topologyPos);
		const uint64_t needed = (end - begin) + m_keptBytes + walk.decodedNodeBytes() + g_decodeSlack;
		checkMemoryFor(m_place, needed, m_headroom);
		m_serial = decodeSerially(m_headroom, needed);
		m_leafCount = walk.leafCount();
		const char *bytes = reinterpret_cast<const char *>(m_reader.kept(begin, end, m_context));
		MemoryStreamBuf buffer(bytes, bytes + (end - begin), std::streamoff(begin));
		std::istream is(&buffer);
		tagForGrid(is, m_file.scan(), m_tree, m_grid, m_meta);
		decodeTopology(m_grid, is, *m_meta, bytes, begin, end, m_tree, m_context, m_serial, &walk);
		if (!is)
		{
			m_context.fail("the tree ends early");
		}
		// Decoded: from here on only the leaf buffers are kept, about a window of them, in the
		// pages the topology touched.
		m_reader.dropBefore(end, m_keptBytes);
		m_reader.reserveKept(m_keptBytes);
	}

	void leafWalked(size_t i, uint64_t end) override
	{
		if (i > m_first && end - m_offsets[m_first] > m_windowBytes)
		{
			decodeWindow(i);
			m_reader.dropBefore(m_offsets[i], m_keptBytes);
		}
	}

	// The last window, once the walk is through.
	void finish()
	{
		if (m_first < m_leafCount)
		{
			decodeWindow(m_leafCount);
		}
	}

  private:
	// Leaves m_first up to last, all walked.
	void decodeWindow(size_t last)
	{
		const char *window = reinterpret_cast<const char *>(m_reader.kept(m_offsets[m_first], m_offsets[last], m_context));
		DecodeLeaves decode(m_file.scan(), m_tree, *m_meta, window, m_offsets[m_first], m_offsets, m_leafCount, m_first, last, m_serial,
		                    m_leaves);
		m_grid.apply<openvdb::GridTypes>(decode);
		m_first = last;
	}

	const ScannedFile &m_file;
	const GridScan &m_tree;
	openvdb::GridBase &m_grid;
	Reader &m_reader;
	const std::vector<uint64_t> &m_offsets;
	const uint64_t m_windowBytes;
	const uint64_t m_keptBytes;
	const Context &m_context;
	const std::string &m_place;
	const MemoryHeadroom &m_headroom;
	openvdb::io::StreamMetadata::Ptr m_meta;
	std::vector<void *> m_leaves;
	size_t m_leafCount = 0;
	size_t m_first = 0;
	bool m_serial = false;
};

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
		openvdb::io::StreamMetadata::Ptr meta;
		tagForGrid(is, scan, tree, grid, meta);
		decodeTopology(grid, is, *meta, bytes.data(), begin, end, tree, context, serial);
		if (!parallel)
		{
			grid.readBuffers(is);
		}
		else
		{
			std::vector<void *> leaves;
			DecodeLeaves decode(scan, tree, *meta, bytes.data(), begin, offsets, offsets.size() - 1, 0, offsets.size() - 1, serial, leaves);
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
		openvdb::io::StreamMetadata::Ptr meta;
		tagForGrid(is, scan, tree, grid, meta);
		grid.readTopology(is);
		grid.readBuffers(is);
		if (!is)
		{
			context.fail("the tree ends early");
		}
		return;
	}

	// In windows, walked once: the walk reads the tree's bytes forwards, once each, and keeps them
	// until they are decoded, the topology when it is walked, then a window of leaf buffers at a
	// time. It reads ahead no further than a window, so that small windows read in small steps.
	const size_t step = size_t(std::min<uint64_t>(g_walkWindow, windowBytes));
	// A window, the leaf that takes it past its size and the step read ahead of that leaf.
	const uint64_t keptBytes = std::min(windowBytes + 2 * uint64_t(step), end - begin);
	Reader reader = Reader::keeping(file.fd(), begin, end, step);
	if (tree.blockPos > tree.topologyPos)
	{
		// The topology, kept whole until it is decoded, and the step read past it, in one buffer.
		const uint64_t topologyBytes = uint64_t(tree.blockPos) - begin + step;
		checkMemoryFor(place, topologyBytes + g_decodeSlack, headroom);
		reader.reserveKept(topologyBytes);
	}
	Cursor c(reader, begin, end, context);
	WindowedDecode decode(file, tree, grid, reader, offsets, windowBytes, keptBytes, context, place, headroom);
	walkTree(tableReader, c, tree, *kind, scan.hasGridOffsets, &offsets, false, &decode);
	decode.finish();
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
