// The content hash of one grid: OpenVDB's writers into a hash sink, serialising and hashing
// overlapped in a pipeline for OpenVDB's own grid types.
#include "hash/GridHash.h"

#include "hash/ParallelHash.h"

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/stream.hpp>

#include <openvdb/io/io.h>
#include <openvdb/openvdb.h>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <type_traits>
#include <vector>

namespace
{

// Feeds every block the stream hands over into the hash as one append. The blocks are the
// stream buffer's chunks, and since each append finalises with its own length, the buffer
// size is part of every stored grid hash.
class MurmurHashSink
{
  public:
	using char_type = char;
	using category = boost::iostreams::sink_tag;

	explicit MurmurHashSink(Ostrel::MurmurHash &hash) : m_hash(&hash) {}

	std::streamsize write(const char *data, std::streamsize n)
	{
		m_hash->appendRaw(data, static_cast<size_t>(n), 1);
		return n;
	}

  private:
	Ostrel::MurmurHash *m_hash;
};

// Fixed rather than left to the library's default, so that hashes stay what they were.
const std::streamsize g_hashBufferSize = 4096;

// The pipeline hands bytes over a slot at a time: in smaller pieces the hand-over itself costs
// as much as the hashing it lets overlap. A slot holds whole chunks, so chunks never straddle
// two slots; the ring bounds the extra memory at 4 MiB per grid.
constexpr size_t g_slotSize = size_t(64) * g_hashBufferSize;
constexpr size_t g_slotCount = 16;

// Below about this size, the plain path is as fast: small.vdb (1.6 MB serialised) gains nothing
// and varies widely, fog.vdb (8.3 MB) gains a third.
constexpr uint64_t g_pipelineThresholdBytes = uint64_t(4) << 20;

// With two threads the task's thread is rarely free: an object hash of two grids or more keeps
// both busy, and on two CPUs shared with other work the large grid's hash ran slower pipelined
// than plain (it ran 1.7 times faster on two idle ones).
constexpr size_t g_pipelineMinimumThreads = 3;

void writeGrid(std::ostream &stream, const openvdb::GridBase &grid)
{
	grid.writeMeta(stream);
	grid.writeTopology(stream);
	grid.writeBuffers(stream);
	grid.transform().write(stream);
}

// A ring of slots that the writer's thread fills in stream order and that one hasher at a time
// hashes in the same order, cutting each slot into the plain stream's chunks. The hasher is a
// TBB task when one is free, and the writer's own thread whenever it would otherwise wait for a
// slot, or at the end: so the writer never waits for a task that has not started, which under
// a busy or limited pool might never start. Every hand-over goes through the mutex.
class ChunkPipeline
{
  public:
	explicit ChunkPipeline(Ostrel::MurmurHash &hash) : m_hash(hash), m_storage(new char[g_slotCount * g_slotSize]) {}
	ChunkPipeline(const ChunkPipeline &) = delete;
	ChunkPipeline &operator=(const ChunkPipeline &) = delete;
	// After a writer's failure too: no task outlives the ring or touches the hash afterwards.
	~ChunkPipeline() { close(); }

	char *firstSlot() { return slot(0); }

	// Hands the slot being filled over with that many bytes, and returns the next one once it
	// is free.
	char *handOver(size_t size)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		publish(lock, size);
		while (m_published - m_hashed == g_slotCount)
		{
			if (m_hashing)
			{
				m_progress.wait(lock);
			}
			else
			{
				hashSlots(lock, 1);
			}
		}
		return slot(m_published);
	}

	// Hands the last slot over and returns once every slot is in the hash.
	void finish(size_t size)
	{
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			if (size)
			{
				publish(lock, size);
			}
			while (m_hashed < m_published)
			{
				if (m_hashing)
				{
					m_progress.wait(lock);
				}
				else
				{
					hashSlots(lock, m_published - m_hashed);
				}
			}
		}
		close();
	}

  private:
	char *slot(size_t sequence) { return m_storage.get() + (sequence % g_slotCount) * g_slotSize; }

	void publish(std::unique_lock<std::mutex> &lock, size_t size)
	{
		m_sizes[m_published % g_slotCount] = size;
		++m_published;
		if (m_hashing || m_taskPending)
		{
			return;
		}
		m_taskPending = true;
		lock.unlock();
		m_tasks.run(HashTask(*this));
		lock.lock();
	}

	// TBB hands a task to a worker, and reports its end, through queues and counters that the
	// sanitizers do not see. So the pipeline's address travels as a release store in each copy TBB
	// makes of the task and an acquire load when it runs, and each task ends with a release that
	// close() acquires: the sanitizers see the whole hand-over, not only the slots' mutex.
	class HashTask
	{
	  public:
		explicit HashTask(ChunkPipeline &pipeline) { m_pipeline.store(&pipeline, std::memory_order_release); }
		HashTask(const HashTask &other) { m_pipeline.store(other.m_pipeline.load(std::memory_order_acquire), std::memory_order_release); }
		HashTask &operator=(const HashTask &) = delete;

		void operator()() const { m_pipeline.load(std::memory_order_acquire)->runTask(); }

	  private:
		std::atomic<ChunkPipeline *> m_pipeline;
	};

	void runTask()
	{
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_taskPending = false;
			if (!m_hashing)
			{
				hashSlots(lock, SIZE_MAX);
			}
		}
		m_endedTasks.fetch_add(1, std::memory_order_release);
	}

	// Hashes up to count published slots in order. Called with the lock held and no other hasher
	// at work; the lock is let go while a slot is hashed.
	void hashSlots(std::unique_lock<std::mutex> &lock, size_t count)
	{
		m_hashing = true;
		for (; count && m_hashed < m_published && !m_closed; --count)
		{
			const char *data = slot(m_hashed);
			const size_t size = m_sizes[m_hashed % g_slotCount];
			lock.unlock();
			for (size_t offset = 0; offset < size; offset += g_hashBufferSize)
			{
				m_hash.appendRaw(data + offset, std::min(size - offset, size_t(g_hashBufferSize)), 1);
			}
			lock.lock();
			++m_hashed;
			m_progress.notify_all();
		}
		m_hashing = false;
		m_progress.notify_all();
	}

	// Stops the hashing after the slot at work, and waits for every task, which a pending one
	// ends at once.
	void close()
	{
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_closed = true;
			m_progress.wait(lock, [this] { return !m_hashing; });
		}
		m_tasks.wait();
		m_endedTasks.load(std::memory_order_acquire);
	}

	Ostrel::MurmurHash &m_hash;
	std::unique_ptr<char[]> m_storage;
	std::array<size_t, g_slotCount> m_sizes{};

	std::mutex m_mutex;
	std::condition_variable m_progress;
	size_t m_published = 0;
	size_t m_hashed = 0;
	bool m_hashing = false;
	bool m_taskPending = false;
	bool m_closed = false;
	std::atomic<size_t> m_endedTasks{0};
	tbb::task_group m_tasks;
};

// The writer's side: OpenVDB's writers copy straight into the slots. A slot is handed over when
// full, and early on a flush, which in the plain stream ends a chunk early: so every slot starts
// where the plain stream starts a chunk.
class SlotStreamBuf : public std::streambuf
{
  public:
	explicit SlotStreamBuf(ChunkPipeline &pipeline) : m_pipeline(pipeline) { fill(pipeline.firstSlot()); }

	void finish()
	{
		m_pipeline.finish(static_cast<size_t>(pptr() - pbase()));
		setp(nullptr, nullptr);
	}

  protected:
	int_type overflow(int_type c) override
	{
		if (!pbase())
		{
			return traits_type::eof();
		}
		if (pptr() == epptr())
		{
			fill(m_pipeline.handOver(g_slotSize));
		}
		if (!traits_type::eq_int_type(c, traits_type::eof()))
		{
			*pptr() = traits_type::to_char_type(c);
			pbump(1);
		}
		return traits_type::not_eof(c);
	}

	int sync() override
	{
		if (pptr() != pbase())
		{
			fill(m_pipeline.handOver(static_cast<size_t>(pptr() - pbase())));
		}
		return 0;
	}

  private:
	void fill(char *slot) { setp(slot, slot + g_slotSize); }

	ChunkPipeline &m_pipeline;
};

Ostrel::MurmurHash pipelinedHash(const openvdb::GridBase &grid)
{
	Ostrel::MurmurHash result;
	// Isolated, so that the wait for the task takes up none of the caller's outer tasks, which
	// might wait for locks that the caller holds.
	tbb::this_task_arena::isolate(
	    [&]
	    {
		    openvdb::io::StreamMetadata::Ptr streamMetadata(new openvdb::io::StreamMetadata);
		    ChunkPipeline pipeline(result);
		    SlotStreamBuf buffer(pipeline);
		    std::ostream stream(&buffer);
		    // A failure inside the buffer (a task that cannot be made) would otherwise only mark the
		    // stream bad, and the writers would go on into a hash of part of the grid.
		    stream.exceptions(std::ios_base::badbit);
		    openvdb::io::setStreamMetadataPtr(stream, streamMetadata, true);
		    writeGrid(stream, grid);
		    buffer.finish();
	    });
	return result;
}

// About what the grid serialises to, counting the values of the internal nodes and the leaves,
// for the grid types OpenVDB registers (points and point-index grids among them: their leaves'
// index values are counted, their attribute arrays are not); 0 for other types, which stay on the
// plain path. The writers only ever append and flush, which the pipeline's stream does as the
// plain one does, whatever the type.
uint64_t pipelinedSerialisedBytes(const openvdb::GridBase &grid)
{
	uint64_t bytes = 0;
	grid.apply<openvdb::GridTypes>(
	    [&bytes](const auto &typedGrid)
	    {
		    using TreeType = typename std::decay_t<decltype(typedGrid)>::TreeType;
		    using UpperType = typename TreeType::RootNodeType::ChildNodeType;
		    using LowerType = typename UpperType::ChildNodeType;
		    using LeafType = typename TreeType::LeafNodeType;
		    using ValueType = typename TreeType::ValueType;
		    static_assert(LowerType::LEVEL == 1, "OpenVDB's grid types have two levels of internal nodes");
		    constexpr bool bitValues = std::is_same_v<ValueType, bool> || std::is_same_v<ValueType, openvdb::ValueMask>;
		    constexpr uint64_t leafBytes = bitValues ? 2 * sizeof(typename LeafType::NodeMaskType) : LeafType::SIZE * sizeof(ValueType);
		    const std::vector<openvdb::Index32> counts = typedGrid.tree().nodeCount();
		    bytes = counts[0] * leafBytes + counts[1] * uint64_t(LowerType::NUM_VALUES) * sizeof(ValueType) +
		            counts[2] * uint64_t(UpperType::NUM_VALUES) * sizeof(ValueType);
	    });
	return bytes;
}

} // namespace

Ostrel::MurmurHash OstrelVDB::gridHashSequential(const openvdb::GridBase &grid)
{
	Ostrel::MurmurHash result;
	// Declared before the stream: the stream refers to it until it is closed.
	openvdb::io::StreamMetadata::Ptr streamMetadata(new openvdb::io::StreamMetadata);
	boost::iostreams::stream<MurmurHashSink> stream(MurmurHashSink(result), g_hashBufferSize);
	openvdb::io::setStreamMetadataPtr(stream, streamMetadata, true);
	writeGrid(stream, grid);
	stream.close();
	return result;
}

Ostrel::MurmurHash OstrelVDB::gridHashPipelined(const openvdb::GridBase &grid)
{
	return pipelinedHash(grid);
}

Ostrel::MurmurHash OstrelVDB::gridHash(const openvdb::GridBase &grid)
{
	if (pipelinedSerialisedBytes(grid) >= g_pipelineThresholdBytes && tbbThreadLimit() >= g_pipelineMinimumThreads)
	{
		return pipelinedHash(grid);
	}
	return gridHashSequential(grid);
}
