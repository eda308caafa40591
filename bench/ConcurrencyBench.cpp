// Several threads calling the const operations of one shared object: findGrid, bound and
// hash, on an object whose grids are all distinct and on one whose records all hold the same
// grid. The plain side does the same lookups on a map of shared grids.
#include <unordered_map>

#include <openvdb/io/File.h>

#include "Ostrel/MurmurHash.h"
#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;

namespace
{

using PlainTable = std::unordered_map<std::string, openvdb::GridBase::Ptr>;

struct SharedObject
{
	OstrelVDB::VDBObjectPtr object;
	PlainTable table;
	openvdb::GridPtrVec grids; // in table order, for the plain bound
	std::vector<std::string> names;
};

// Every grid of many.vdb read in full, each under its own name.
SharedObject makeDistinct()
{
	initializeOpenVDB();
	SharedObject shared;
	shared.object = new OstrelVDB::VDBObject();
	openvdb::io::File file(dataFile(Files::many));
	file.open(false);
	for (int i = 0; i < manyGridCount; ++i)
	{
		const std::string name = manyGridName(i);
		openvdb::GridBase::Ptr grid = file.readGrid(name);
		shared.object->insertGrid(grid);
		shared.table[name] = grid;
		shared.grids.push_back(grid);
		shared.names.push_back(name);
	}
	return shared;
}

// One grid stored under every name: records are keyed by the name the grid had when it was
// inserted, so renaming between inserts gives many records sharing one grid.
SharedObject makeSame()
{
	initializeOpenVDB();
	SharedObject shared;
	shared.object = new OstrelVDB::VDBObject();
	openvdb::io::File file(dataFile(Files::many));
	file.open(false);
	openvdb::GridBase::Ptr grid = file.readGrid(manyGridName(0));
	for (int i = 0; i < manyGridCount; ++i)
	{
		const std::string name = manyGridName(i);
		grid->setName(name);
		shared.object->insertGrid(grid);
		shared.table[name] = grid;
		shared.grids.push_back(grid);
		shared.names.push_back(name);
	}
	return shared;
}

const SharedObject &sharedObject(bool same)
{
	// Hashed once here, before any thread starts, so that the threads only read the caches.
	static const SharedObject distinct = []
	{
		SharedObject shared = makeDistinct();
		shared.object->hash();
		return shared;
	}();
	static const SharedObject sameGrid = []
	{
		SharedObject shared = makeSame();
		shared.object->hash();
		return shared;
	}();
	return same ? sameGrid : distinct;
}

const OstrelVDB::VDBObject *fileObject()
{
	static const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(dataFile(Files::many));
	return object.get();
}

void oursFindGrid(benchmark::State &state, bool same)
{
	const SharedObject &shared = sharedObject(same);
	const OstrelVDB::VDBObject *object = shared.object.get();
	const std::string &name = shared.names[static_cast<size_t>(state.thread_index()) % shared.names.size()];
	for (auto _ : state)
	{
		openvdb::GridBase::ConstPtr grid = object->findGrid(name);
		benchmark::DoNotOptimize(grid.get());
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void plainFindGrid(benchmark::State &state, bool same)
{
	const SharedObject &shared = sharedObject(same);
	const std::string &name = shared.names[static_cast<size_t>(state.thread_index()) % shared.names.size()];
	for (auto _ : state)
	{
		auto found = shared.table.find(name);
		openvdb::GridBase::ConstPtr grid = found == shared.table.end() ? nullptr : found->second;
		benchmark::DoNotOptimize(grid.get());
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void oursBound(benchmark::State &state, bool same)
{
	const OstrelVDB::VDBObject *object = sharedObject(same).object.get();
	for (auto _ : state)
	{
		Imath::Box3f bound = object->bound();
		benchmark::DoNotOptimize(bound);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void plainBound(benchmark::State &state, bool same)
{
	const SharedObject &shared = sharedObject(same);
	for (auto _ : state)
	{
		Imath::Box3d bound = plainWorldBound(shared.grids);
		benchmark::DoNotOptimize(bound);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void oursHash(benchmark::State &state, bool same)
{
	const OstrelVDB::VDBObject *object = sharedObject(same).object.get();
	for (auto _ : state)
	{
		Ostrel::MurmurHash h;
		object->hash(h);
		benchmark::DoNotOptimize(h);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void oursUnchangedHash(benchmark::State &state)
{
	const OstrelVDB::VDBObject *object = fileObject();
	for (auto _ : state)
	{
		Ostrel::MurmurHash h;
		object->hash(h);
		benchmark::DoNotOptimize(h);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void withThreads(benchmark::internal::Benchmark *benchmark)
{
	for (const int threads : {1, 2, 4, 8})
	{
		benchmark->Threads(threads);
	}
}

} // namespace

void OstrelVDBBench::registerConcurrencyBenchmarks()
{
	using Body = void (*)(benchmark::State &, bool);
	const std::pair<const char *, Body> groups[] = {
	    {"ConcurrentFindGrid/ours/", oursFindGrid}, {"ConcurrentFindGrid/plain/", plainFindGrid}, {"ConcurrentBound/ours/", oursBound},
	    {"ConcurrentBound/plain/", plainBound},     {"ConcurrentHash/ours/", oursHash},
	};
	for (const bool same : {false, true})
	{
		for (const auto &[name, body] : groups)
		{
			const Body run = body;
			withThreads(
			    addBenchmark(std::string(name) + (same ? "same" : "distinct"), [run, same](benchmark::State &state) { run(state, same); }));
		}
	}
	withThreads(addBenchmark("ConcurrentHash/ours/unchanged", oursUnchangedHash));
}
