// Grid hashing: VDBObject::hash of a changed object against OpenVDB's writers into discarding
// streams, the reference MurmurHash3 over the same bytes in the same chunks, and both put
// together in the straightforward way; appendRaw throughput; peak memory while hashing.
#include <chrono>
#include <cstring>
#include <random>

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/stream.hpp>

#include "Ostrel/MurmurHash.h"
#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;
using Clock = std::chrono::steady_clock;

namespace
{

// Seconds as a double, the unit SetIterationTime takes; the clock is steady, so a change of the
// system time cannot distort a reading.
double secondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// The object's hash with that grid alone, built from the reference hash of the grid's bytes:
// what every side of the comparison must agree on.
Ostrel::MurmurHash expectedObjectHash(const SerialisedGrid &serialised)
{
	// Both halves start at zero and carry over from one call to the next, so the chunks must be
	// replayed in their recorded order. With chunks of 4096 and 100 bytes, the calls start at
	// offsets 0 and 4096, and offset ends at 4196.
	uint64_t h1 = 0, h2 = 0;
	size_t offset = 0;
	for (size_t chunk : serialised.chunks)
	{
		referenceMurmurHash3(serialised.bytes.data() + offset, chunk, h1, h2);
		offset += chunk;
	}
	// An empty object that is not file-backed hashes to the inherited contribution alone.
	Ostrel::MurmurHash h;
	OstrelVDB::VDBObjectPtr empty = new OstrelVDB::VDBObject();
	empty->hash(h);
	// The grid enters as one finished 128-bit value, after the empty object's contribution;
	// swapping the two steps would give a different hash.
	h.append(Ostrel::MurmurHash(h1, h2));
	return h;
}

// Call this after the timing loop, when the iteration count is final. Each side reports the same
// serialised size per iteration, even one that only writes or only hashes, so the rates compare
// directly.
void setBytes(benchmark::State &state, const SerialisedGrid &serialised)
{
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(serialised.bytes.size()));
	state.counters["serialised_bytes"] = static_cast<double>(serialised.bytes.size());
}

void oursGridHash(benchmark::State &state, const GridFile &gridFile)
{
	openvdb::FloatGrid::Ptr grid = residentGrid(gridFile.file, gridFile.gridName);
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject();
	object->insertGrid(grid);
	// Checked once, outside the clock: a hash that disagrees with the reference would make the
	// timings meaningless, so the benchmark is skipped before its loop starts.
	if (object->hash() != expectedObjectHash(serialised))
	{
		state.SkipWithError("VDBObject::hash differs from the reference hash of the same bytes");
		return;
	}
	for (auto _ : state)
	{
		// A new record each time, so its hash cache starts empty.
		object->insertGrid(grid);
		// The clock starts after the insert, so only the hash is measured.
		const Clock::time_point start = Clock::now();
		Ostrel::MurmurHash h;
		object->hash(h);
		state.SetIterationTime(secondsSince(start));
		benchmark::DoNotOptimize(h);
	}
	setBytes(state, serialised);
}

void ostreamSerialise(benchmark::State &state, const GridFile &gridFile)
{
	openvdb::FloatGrid::Ptr grid = residentGrid(gridFile.file, gridFile.gridName);
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		// The buffer sets up no put area, so what the writers send reaches its overrides directly
		// and the time is close to that of the writers alone.
		DiscardingStreamBuf buffer;
		std::ostream stream(&buffer);
		writeGrid(stream, *grid);
		state.SetIterationTime(secondsSince(start));
	}
	setBytes(state, serialised);
}

void boostSerialise(benchmark::State &state, const GridFile &gridFile)
{
	openvdb::FloatGrid::Ptr grid = residentGrid(gridFile.file, gridFile.gridName);
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		{
			// The inner block destroys the stream before the clock is read, so flushing its last,
			// partly filled buffer counts as part of the work.
			boost::iostreams::stream<DiscardingSink> stream(DiscardingSink(), 4096);
			writeGrid(stream, *grid);
		}
		state.SetIterationTime(secondsSince(start));
	}
	setBytes(state, serialised);
}

// Hashes bytes serialised before the loop, so no writer runs inside the clock. Set against
// compositeHash, it shows what share of the combined cost is hashing.
void referenceHashChunks(benchmark::State &state, const GridFile &gridFile)
{
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		uint64_t h1 = 0, h2 = 0;
		size_t offset = 0;
		for (size_t chunk : serialised.chunks)
		{
			referenceMurmurHash3(serialised.bytes.data() + offset, chunk, h1, h2);
			offset += chunk;
		}
		state.SetIterationTime(secondsSince(start));
		benchmark::DoNotOptimize(h1);
		benchmark::DoNotOptimize(h2);
	}
	setBytes(state, serialised);
}

void compositeHash(benchmark::State &state, const GridFile &gridFile)
{
	openvdb::FloatGrid::Ptr grid = residentGrid(gridFile.file, gridFile.gridName);
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		uint64_t h1 = 0, h2 = 0;
		{
			// The stream keeps its own copy of the sink, which is why the sink holds pointers to
			// h1 and h2. The block must end before they are used: closing the stream delivers the
			// last partial chunk, and without it the hash would lack the tail of the grid.
			boost::iostreams::stream<ReferenceMurmurSink> stream(ReferenceMurmurSink{&h1, &h2}, 4096);
			writeGrid(stream, *grid);
		}
		state.SetIterationTime(secondsSince(start));
		benchmark::DoNotOptimize(h1);
		benchmark::DoNotOptimize(h2);
	}
	setBytes(state, serialised);
}

// Random bytes, so that nothing about the data helps either side.
const std::vector<char> &randomBytes(size_t size)
{
	// Shared by all sizes and only ever grown, so the result may be longer than asked for and
	// callers must keep to their own size. Growing can move the data, so a pointer taken earlier
	// must not be kept across a call with a larger size.
	static std::vector<char> bytes;
	if (bytes.size() < size)
	{
		// The fixed seed gives every run the same bytes, and a refill after growing repeats the
		// same prefix.
		std::mt19937_64 random(42);
		bytes.resize(size);
		// Whole 8-byte words only: a size of 20 would fill bytes 0 to 15 and leave the last 4 as
		// resize made them.
		for (size_t i = 0; i + 8 <= size; i += 8)
		{
			const uint64_t word = random();
			std::memcpy(bytes.data() + i, &word, 8);
		}
	}
	return bytes;
}

// The stream buffer size used by the grid benchmarks. The throughput loops take a full chunk at
// each offset, so their size must be a multiple of it; 1 MiB makes 256 chunks.
constexpr size_t g_chunk = 4096;

void throughputAppendRaw(benchmark::State &state, size_t size)
{
	const char *data = randomBytes(size).data();
	for (auto _ : state)
	{
		Ostrel::MurmurHash h;
		for (size_t offset = 0; offset < size; offset += g_chunk)
		{
			h.appendRaw(data + offset, g_chunk, 1);
		}
		benchmark::DoNotOptimize(h);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void throughputReference(benchmark::State &state, size_t size)
{
	const char *data = randomBytes(size).data();
	for (auto _ : state)
	{
		uint64_t h1 = 0, h2 = 0;
		for (size_t offset = 0; offset < size; offset += g_chunk)
		{
			referenceMurmurHash3(data + offset, g_chunk, h1, h2);
		}
		benchmark::DoNotOptimize(h1);
		benchmark::DoNotOptimize(h2);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// What a stream buffer costs at least: every byte copied once into a 4096-byte buffer.
void throughputMemcpy(benchmark::State &state, size_t size)
{
	const char *data = randomBytes(size).data();
	std::vector<char> buffer(g_chunk);
	for (auto _ : state)
	{
		for (size_t offset = 0; offset < size; offset += g_chunk)
		{
			std::memcpy(buffer.data(), data + offset, g_chunk);
			// A compiler barrier between copies, since each one overwrites the last and nothing
			// reads the buffer.
			benchmark::ClobberMemory();
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The shifts round down: 1 << 20 gives "1MiB", 1 << 19 gives "512KiB", and one and a half MiB
// would also read "1MiB".
std::string sizeLabel(size_t size)
{
	return size >= (size_t(1) << 20) ? std::to_string(size >> 20) + "MiB" : std::to_string(size >> 10) + "KiB";
}

void oursHashMemory(benchmark::State &state, const GridFile &gridFile)
{
	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject();
	measureGrowth(state, gridFile,
	              [&object](const openvdb::FloatGrid::Ptr &grid)
	              {
		              // measureGrowth calls this once before it measures; inserting again gives
		              // the measured call an empty cache, so it does the full work.
		              object->insertGrid(grid);
		              benchmark::DoNotOptimize(object->hash());
	              });
}

// Serialising into memory first and hashing afterwards: the growth that streaming avoids,
// here to show that the measurement sees it.
void bufferedHashMemory(benchmark::State &state, const GridFile &gridFile)
{
	// Fetched up front so that reserve makes a single allocation; a vector growing step by step
	// would briefly hold old and new storage together and raise the peak.
	const size_t size = serialisedGrid(gridFile.file, gridFile.gridName).bytes.size();
	measureGrowth(state, gridFile,
	              [size](const openvdb::FloatGrid::Ptr &grid)
	              {
		              std::vector<char> bytes;
		              bytes.reserve(size);
		              {
			              // The block flushes the stream into bytes before they are hashed.
			              boost::iostreams::stream<boost::iostreams::back_insert_device<std::vector<char>>> stream(bytes);
			              writeGrid(stream, *grid);
		              }
		              Ostrel::MurmurHash h;
		              h.appendRaw(bytes.data(), bytes.size(), 1);
		              benchmark::DoNotOptimize(h);
	              });
}

} // namespace

// Reports its own time per iteration, so it must be registered with UseManualTime.
void OstrelVDBBench::appendRawChunks(benchmark::State &state, const GridFile &gridFile)
{
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		Ostrel::MurmurHash h;
		size_t offset = 0;
		for (size_t chunk : serialised.chunks)
		{
			h.appendRaw(serialised.bytes.data() + offset, chunk, 1);
			offset += chunk;
		}
		state.SetIterationTime(secondsSince(start));
		benchmark::DoNotOptimize(h);
	}
	setBytes(state, serialised);
}

void OstrelVDBBench::registerHashBenchmarks()
{
	using Side = void (*)(benchmark::State &, const GridFile &);
	const std::pair<const char *, Side> sides[] = {
	    {"ours", oursGridHash},           {"ostream", ostreamSerialise},  {"boost", boostSerialise},
	    {"murmur3", referenceHashChunks}, {"appendRaw", appendRawChunks}, {"composite", compositeHash},
	};
	for (const GridFile &gridFile : singleGridFiles())
	{
		for (const auto &[side, body] : sides)
		{
			// A plain copy, because a structured binding cannot be captured by a lambda before
			// C++20.
			const Side run = body;
			// Registered directly, not through addBenchmark, which selects wall-clock time, while
			// these bodies set their own. The min and max are taken over repetitions of the
			// benchmark.
			benchmark::RegisterBenchmark((std::string("GridHash/") + side + "/" + gridFile.label).c_str(),
			                             [run, gridFile](benchmark::State &state) { run(state, gridFile); })
			    ->UseManualTime()
			    // A pipeline that stalls now and then shows as a spread, which a median hides.
			    ->ComputeStatistics("min", [](const std::vector<double> &times) { return *std::min_element(times.begin(), times.end()); })
			    ->ComputeStatistics("max", [](const std::vector<double> &times) { return *std::max_element(times.begin(), times.end()); });
		}
	}

	// The tiny set is asked about here, at registration, so the data folder must already be set.
	// The sizes are 1 MiB and either 16 or 256 MiB.
	for (const size_t size : {size_t(1) << 20, (tinyDataSet() ? size_t(16) : size_t(256)) << 20})
	{
		const std::string label = sizeLabel(size);
		addBenchmark("HashThroughput/ours/" + label, [size](benchmark::State &state) { throughputAppendRaw(state, size); });
		addBenchmark("HashThroughput/murmur3/" + label, [size](benchmark::State &state) { throughputReference(state, size); });
		addBenchmark("HashThroughput/memcpy/" + label, [size](benchmark::State &state) { throughputMemcpy(state, size); });
	}
}

void OstrelVDBBench::registerHashMemoryBenchmarks()
{
	for (const GridFile &gridFile : singleGridFiles())
	{
		// A fixed count keeps the library from repeating the hash to fill its minimum time;
		// measureGrowth has already made its warm-up call by then.
		addBenchmark(std::string("HashMemory/ours/") + gridFile.label,
		             [gridFile](benchmark::State &state) { oursHashMemory(state, gridFile); })
		    ->Iterations(1);
		addBenchmark(std::string("HashMemory/buffered/") + gridFile.label,
		             [gridFile](benchmark::State &state) { bufferedHashMemory(state, gridFile); })
		    ->Iterations(1);
	}
}
