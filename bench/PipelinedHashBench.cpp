// The grid hash's two paths side by side: what the object runs (ours: the pipeline for large grids,
// else the plain path), the sequential path alone, the pipeline forced on every grid, and the
// MurmurHash chain alone over the same chunks, the bound no identical hash can beat; peak memory of
// both paths; and the first object hash of many grids on a fresh object and a cold pool.
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "hash/GridHash.h"
#include "Ostrel/MurmurHash.h"
#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;
using Clock = std::chrono::steady_clock;

namespace
{

double secondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

using GridHashFunction = Ostrel::MurmurHash (*)(const openvdb::GridBase &);

void gridHashSide(benchmark::State &state, const GridFile &gridFile, GridHashFunction hash)
{
	openvdb::FloatGrid::Ptr grid = residentGrid(gridFile.file, gridFile.gridName);
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	const Ostrel::MurmurHash expected = OstrelVDB::gridHashSequential(*grid);
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		const Ostrel::MurmurHash h = hash(*grid);
		state.SetIterationTime(secondsSince(start));
		if (h != expected)
		{
			state.SkipWithError("the hash differs from the sequential path's");
			return;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(serialised.bytes.size()));
	state.counters["serialised_bytes"] = static_cast<double>(serialised.bytes.size());
}

// Ends TBB's worker threads, so that the next parallel call starts them again as a process's
// first call does. False when TBB cannot (another user of the pool is active).
bool coolThePool()
{
	tbb::task_scheduler_handle handle(tbb::attach{});
	return tbb::finalize(handle, std::nothrow);
}

// One object hash per iteration on a new object of the 200 grids, every grid hash still to
// compute, with TBB's workers ended beforehand; threads 0: no limit of our own.
void firstCallHash(benchmark::State &state, size_t threads)
{
	const openvdb::GridPtrVec &grids = manyGrids();
	Ostrel::MurmurHash expected;
	{
		tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
		OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject();
		for (const openvdb::GridBase::Ptr &grid : grids)
		{
			object->insertGrid(grid);
		}
		object->hash(expected);
	}
	for (auto _ : state)
	{
		OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject();
		for (const openvdb::GridBase::Ptr &grid : grids)
		{
			object->insertGrid(grid);
		}
		if (!coolThePool())
		{
			state.SkipWithError("TBB would not end its worker threads");
			return;
		}
		std::unique_ptr<tbb::global_control> limit;
		if (threads)
		{
			limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
		}
		const Clock::time_point start = Clock::now();
		Ostrel::MurmurHash h;
		object->hash(h);
		state.SetIterationTime(secondsSince(start));
		if (h != expected)
		{
			state.SkipWithError("the first-call hash differs from the sequential one");
			return;
		}
	}
	state.counters["tbb_threads"] =
	    static_cast<double>(threads ? std::min(threads, static_cast<size_t>(tbb::this_task_arena::max_concurrency()))
	                                : static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
}

} // namespace

void OstrelVDBBench::registerPipelinedHashBenchmarks()
{
	const std::pair<const char *, GridHashFunction> sides[] = {
	    {"ours", OstrelVDB::gridHash},
	    {"sequential", OstrelVDB::gridHashSequential},
	    {"pipelined", OstrelVDB::gridHashPipelined},
	};
	for (const GridFile &gridFile : singleGridFiles())
	{
		for (const auto &[side, function] : sides)
		{
			const GridHashFunction hash = function;
			benchmark::RegisterBenchmark((std::string("PipelinedHash/") + side + "/" + gridFile.label).c_str(),
			                             [gridFile, hash](benchmark::State &state) { gridHashSide(state, gridFile, hash); })
			    ->UseManualTime();
		}
		// The hash's own dependency chain over the bytes already serialised, in the stream's chunks.
		benchmark::RegisterBenchmark((std::string("PipelinedHash/chain/") + gridFile.label).c_str(),
		                             [gridFile](benchmark::State &state) { appendRawChunks(state, gridFile); })
		    ->UseManualTime();

		for (const auto &[side, function] : sides)
		{
			const GridHashFunction hash = function;
			addBenchmark(
			    std::string("PipelinedHashMemory/") + side + "/" + gridFile.label, [gridFile, hash](benchmark::State &state)
			    { measureGrowth(state, gridFile, [hash](const openvdb::FloatGrid::Ptr &grid) { benchmark::DoNotOptimize(hash(*grid)); }); })
			    ->Iterations(1);
		}
	}

	const std::pair<const char *, size_t> limits[] = {{"sequential", 1}, {"threads2", 2}, {"threads4", 4}, {"parallel", 0}};
	for (const auto &[side, threads] : limits)
	{
		const size_t limit = threads;
		benchmark::RegisterBenchmark((std::string("FirstCallHash/") + side + "/many").c_str(),
		                             [limit](benchmark::State &state) { firstCallHash(state, limit); })
		    ->UseManualTime()
		    ->Unit(benchmark::kMillisecond);
	}
}
