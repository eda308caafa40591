// VDBObject::hash of a changed object holding the 200 grids of many.vdb, every grid hash still
// to compute: TBB limited to one thread (the plain loop over the table) against two, four, eight
// and all threads. Every run's value is checked against a sequential reference built here from
// OpenVDB's writers and the reference MurmurHash3.
//
// Registered statically: the benchmarks read the data folder only when they run, after main
// has set it.
#include <chrono>
#include <string>
#include <vector>

#include <boost/iostreams/stream.hpp>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "Ostrel/MurmurHash.h"
#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"

using namespace OstrelVDBBench;
using Clock = std::chrono::steady_clock;

namespace
{

// The inherited part, then each grid's hash in the object's table order, each grid written through
// a 4096-byte boost stream into the reference MurmurHash3: what the loop over the table gives.
Ostrel::MurmurHash sequentialReference(const OstrelVDB::VDBObject &object)
{
	Ostrel::MurmurHash h;
	OstrelVDB::VDBObjectPtr empty = new OstrelVDB::VDBObject();
	empty->hash(h);
	for (const std::string &name : object.gridNames())
	{
		uint64_t h1 = 0, h2 = 0;
		{
			boost::iostreams::stream<ReferenceMurmurSink> stream(ReferenceMurmurSink{&h1, &h2}, 4096);
			writeGrid(stream, *object.findGrid(name));
		}
		h.append(Ostrel::MurmurHash(h1, h2));
	}
	return h;
}

// threads 0: no limit of our own.
void parallelHash(benchmark::State &state, size_t threads)
{
	const openvdb::GridPtrVec &grids = manyGrids();
	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject();
	for (const openvdb::GridBase::Ptr &grid : grids)
	{
		object->insertGrid(grid);
	}
	const Ostrel::MurmurHash expected = sequentialReference(*object);

	std::unique_ptr<tbb::global_control> limit;
	if (threads)
	{
		limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
	}
	for (auto _ : state)
	{
		// New records, so that every grid hash is computed again.
		for (const openvdb::GridBase::Ptr &grid : grids)
		{
			object->insertGrid(grid);
		}
		const Clock::time_point start = Clock::now();
		Ostrel::MurmurHash h;
		object->hash(h);
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		if (h != expected)
		{
			state.SkipWithError("the parallel hash differs from the sequential reference");
			break;
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(grids.size()));
	state.counters["grids"] = static_cast<double>(grids.size());
	// What TBB may use: our limit, any other in force, and the CPUs the process may run on.
	state.counters["threads"] =
	    static_cast<double>(std::min(static_cast<size_t>(tbb::this_task_arena::max_concurrency()),
	                                 tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
}

[[maybe_unused]] const bool g_registered = []
{
	const std::pair<const char *, size_t> sides[] = {{"sequential", 1}, {"threads2", 2}, {"threads4", 4}, {"threads8", 8}, {"parallel", 0}};
	for (const auto &[side, threads] : sides)
	{
		const size_t limit = threads;
		benchmark::RegisterBenchmark((std::string("ParallelHash/") + side + "/many").c_str(),
		                             [limit](benchmark::State &state) { parallelHash(state, limit); })
		    ->UseManualTime()
		    ->Unit(benchmark::kMillisecond);
	}
	return true;
}();

} // namespace
