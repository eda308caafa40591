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
#include <chrono>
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

// How long the hashing task, caught up with the writer, waits for the next slot before it gives
// its worker back: first spinning, which costs the writer nothing when it publishes, then asleep,
// which costs it a wake-up. A slot takes some 30 us to serialise; ending the task instead and
// making a new one for the next slot costs the writer some 40 us a slot, which kept it behind the
// hasher from then on.
constexpr std::chrono::microseconds g_hasherSpin(200);
constexpr std::chrono::milliseconds g_hasherSleep(5);

// A writer blocked on a full ring waits for half the ring to be free, not one slot, so that the
// hasher wakes it once every few slots rather than after each.
constexpr size_t g_writerResumeSlots = g_slotCount / 2;

// Waits a moment without giving the core away: a yield on a busy machine can lose it for a whole
// time slice.
inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield");
#endif
}

// A ring of slots that the writer's thread fills in stream order and that one hasher at a time
// hashes in the same order, cutting each slot into the plain stream's chunks. The hasher is one
// TBB task, which stays for the next slot while the writer keeps publishing; the writer's own
// thread hashes whenever it would otherwise wait for a slot and no task has started, and at the
// end: so the writer never waits for a task that has not started, which under a busy or limited
// pool might never start, and never takes the hashing from one that runs. The counts are atomics:
// while the task runs, a hand-over costs the writer a store and a load; the mutex only guards
// sleeping, waking and the task's start and end.
class alignas(64) ChunkPipeline
{
  public:
	ChunkPipeline() : m_storage(new char[g_slotCount * g_slotSize]) {}
	ChunkPipeline(const ChunkPipeline &) = delete;
	ChunkPipeline &operator=(const ChunkPipeline &) = delete;
	// After a writer's failure too: no task outlives the ring or touches the hash afterwards.
	~ChunkPipeline() { close(); }

	char *firstSlot() { return slot(0); }

	// Once finished.
	const Ostrel::MurmurHash &hash() const { return m_hash; }

	// Hands the slot being filled over with that many bytes, and returns the next one once it
	// is free.
	char *handOver(size_t size)
	{
		const size_t published = publish(size);
		if (published >= g_slotCount)
		{
			awaitHashed(published - g_slotCount + 1, published - g_slotCount + g_writerResumeSlots);
		}
		return slot(published);
	}

	// Hands the last slot over and returns once every slot is in the hash.
	void finish(size_t size)
	{
		const size_t published = size ? publish(size) : m_published.load(std::memory_order_relaxed);
		awaitHashed(published, published);
		close();
	}

  private:
	enum class TaskState
	{
		none,
		made, // not started yet, and maybe never
		running,
		asleep
	};

	char *slot(size_t sequence) { return m_storage.get() + (sequence % g_slotCount) * g_slotSize; }

	// Returns the new published count. The slot's bytes and size are released by the store; the
	// task is woken, or made, only when it is not running.
	size_t publish(size_t size)
	{
		const size_t published = m_published.load(std::memory_order_relaxed);
		m_sizes[published % g_slotCount] = size;
		// Sequentially consistent, as the task's state and its way to sleep: either the writer
		// sees the task asleep, or the task sees the new slot.
		m_published.store(published + 1, std::memory_order_seq_cst);
		if (m_taskState.load(std::memory_order_seq_cst) != TaskState::running)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			if (m_taskState == TaskState::asleep)
			{
				m_slotPublished.notify_one();
			}
			else if (m_taskState == TaskState::none && !m_closed.load(std::memory_order_relaxed))
			{
				m_taskState = TaskState::made;
				try
				{
					m_tasks.run(HashTask(*this));
				}
				catch (...)
				{
					m_taskState = TaskState::none;
					throw;
				}
			}
		}
		return published + 1;
	}

	// The writer's wait until at least needed slots are hashed: while a task runs, asleep until
	// it has hashed resume; else hashing itself, up to needed.
	void awaitHashed(size_t needed, size_t resume)
	{
		while (m_hashed.load(std::memory_order_acquire) < needed)
		{
			const TaskState state = m_taskState.load(std::memory_order_seq_cst);
			if (state == TaskState::none || state == TaskState::made)
			{
				// Fails only when the task has just started and taken the hashing.
				hashAsWriter(needed);
			}
			else
			{
				waitForHashed(resume);
			}
		}
	}

	bool tryTakeHashing() { return !m_hashing.exchange(true, std::memory_order_acquire); }
	void releaseHashing() { m_hashing.store(false, std::memory_order_release); }

	void hashAsWriter(size_t until)
	{
		if (!tryTakeHashing())
		{
			return;
		}
		while (m_hashed.load(std::memory_order_relaxed) < until)
		{
			hashNextSlot();
		}
		releaseHashing();
	}

	// Blocks the writer until that many slots are hashed, or the task has ended, so that the
	// writer looks again. A running task that stops hashing has caught up, past the count.
	void waitForHashed(size_t count)
	{
		m_writerWaitsFor.store(count, std::memory_order_seq_cst);
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_hashedEnough.wait(lock,
			                    [&] {
				                    return m_hashed.load(std::memory_order_seq_cst) >= count ||
				                           m_taskState.load(std::memory_order_seq_cst) == TaskState::none;
			                    });
		}
		m_writerWaitsFor.store(SIZE_MAX, std::memory_order_relaxed);
	}

	// Called by the one who hashes. The slot is taken after the acquire of the published count,
	// and given back with the release of the hashed count.
	void hashNextSlot()
	{
		const size_t sequence = m_hashed.load(std::memory_order_relaxed);
		const char *data = slot(sequence);
		const size_t size = m_sizes[sequence % g_slotCount];
		for (size_t offset = 0; offset < size; offset += g_hashBufferSize)
		{
			m_hash.appendRaw(data + offset, std::min(size - offset, size_t(g_hashBufferSize)), 1);
		}
		m_hashed.store(sequence + 1, std::memory_order_seq_cst);
		if (m_writerWaitsFor.load(std::memory_order_seq_cst) <= sequence + 1)
		{
			wakeWriter();
		}
	}

	void wakeWriter()
	{
		// Taking the mutex orders the wake after the writer's last look at the counts.
		{
			std::lock_guard<std::mutex> lock(m_mutex);
		}
		m_hashedEnough.notify_one();
	}

	// TBB hands a task to a worker, and reports its end, through queues and counters that the
	// sanitizers do not see. So the pipeline's address travels as a release store in each copy TBB
	// makes of the task and an acquire load when it runs, and each task ends with a release that
	// close() acquires: the sanitizers see the whole hand-over, not only the counts.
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
		m_taskState.store(TaskState::running, std::memory_order_seq_cst);
		while (!m_closed.load(std::memory_order_acquire))
		{
			if (m_hashed.load(std::memory_order_relaxed) < m_published.load(std::memory_order_acquire))
			{
				if (tryTakeHashing())
				{
					while (!m_closed.load(std::memory_order_relaxed) &&
					       m_hashed.load(std::memory_order_relaxed) < m_published.load(std::memory_order_acquire))
					{
						hashNextSlot();
					}
					releaseHashing();
				}
				else
				{
					// The writer is at a slot of its own, hashed before it saw this task start.
					pause();
				}
				continue;
			}
			if (!awaitSlot())
			{
				break;
			}
		}
		if (m_closed.load(std::memory_order_relaxed))
		{
			// No task is made after the close: none may clobber another's state.
			std::lock_guard<std::mutex> lock(m_mutex);
			m_taskState.store(TaskState::none, std::memory_order_seq_cst);
		}
		m_endedTasks.fetch_add(1, std::memory_order_release);
	}

	// Waits, bounded, for a slot beyond the ones hashed. Returns false when none came, or the
	// ring closed, and the task is to end; the writer then makes a new one for its next slot.
	bool awaitSlot()
	{
		const auto spinEnd = std::chrono::steady_clock::now() + g_hasherSpin;
		for (unsigned spins = 0; !hasWork(); ++spins)
		{
			if (spins % 64 == 63 && std::chrono::steady_clock::now() >= spinEnd)
			{
				return sleepForSlot();
			}
			pause();
		}
		return true;
	}

	bool hasWork() const
	{
		return m_closed.load(std::memory_order_acquire) ||
		       m_hashed.load(std::memory_order_relaxed) < m_published.load(std::memory_order_acquire);
	}

	// Returns whether the task is to stay, with the state running again; else the state is none
	// from here on, and the writer makes a new task for its next slot.
	bool sleepForSlot()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_taskState.store(TaskState::asleep, std::memory_order_seq_cst);
		const bool woken =
		    m_slotPublished.wait_for(lock, g_hasherSleep,
		                             [this]
		                             {
			                             return m_closed.load(std::memory_order_seq_cst) ||
			                                    m_hashed.load(std::memory_order_seq_cst) < m_published.load(std::memory_order_seq_cst);
		                             });
		const bool stay = woken && !m_closed.load(std::memory_order_relaxed);
		m_taskState.store(stay ? TaskState::running : TaskState::none, std::memory_order_seq_cst);
		if (!stay)
		{
			m_hashedEnough.notify_all();
		}
		return stay;
	}

	// Stops the hashing after the slot at work, and waits for every task, which a task not yet
	// started or asleep ends at once.
	void close()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_closed.store(true, std::memory_order_seq_cst);
		}
		m_slotPublished.notify_all();
		m_tasks.wait();
		m_endedTasks.load(std::memory_order_acquire);
	}

	// Each group on cache lines of its own: the task spins on the writer's count, and a line
	// shared with what either side writes all the time (the hash's state, the stream's pointers)
	// would cost the other side a miss at every write.
	std::unique_ptr<char[]> m_storage;
	// Written by the writer alone, with each slot.
	alignas(64) std::atomic<size_t> m_published{0};
	std::array<size_t, g_slotCount> m_sizes{};
	// Written by the one who holds m_hashing, with each slot.
	alignas(64) std::atomic<size_t> m_hashed{0};
	std::atomic<bool> m_hashing{false};
	// The hashed count at which a blocked writer wants waking, or SIZE_MAX.
	alignas(64) std::atomic<size_t> m_writerWaitsFor{SIZE_MAX};
	std::atomic<bool> m_closed{false};
	// Changed under the mutex, but for a task's start; read without it on the writer's way.
	std::atomic<TaskState> m_taskState{TaskState::none};
	// The hasher's alone, with each chunk.
	alignas(64) Ostrel::MurmurHash m_hash;

	alignas(64) std::mutex m_mutex;
	std::condition_variable m_slotPublished;
	std::condition_variable m_hashedEnough;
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
		    // On the heap, on lines of its own, away from the writer's stack.
		    const std::unique_ptr<ChunkPipeline> pipeline(new ChunkPipeline);
		    SlotStreamBuf buffer(*pipeline);
		    std::ostream stream(&buffer);
		    // A failure inside the buffer (a task that cannot be made) would otherwise only mark the
		    // stream bad, and the writers would go on into a hash of part of the grid.
		    stream.exceptions(std::ios_base::badbit);
		    openvdb::io::setStreamMetadataPtr(stream, streamMetadata, true);
		    writeGrid(stream, grid);
		    buffer.finish();
		    result = pipeline->hash();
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
