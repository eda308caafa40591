// The first read of a grid: a fresh object's findGrid, which reads the grid and loads all of its
// voxels in parallel, against io::File::readGrid on an open file followed by the same parallel
// load of its leaves; and both followed by a visit of every voxel (tools::minMax), where the
// plain side loads each leaf as it is touched. Only the access is timed; opening and releasing
// happen outside the clock.
#include <malloc.h>

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>

#include <openvdb/io/File.h>
#include <openvdb/tools/Count.h>
#include <openvdb/tree/LeafManager.h>

#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;
using Clock = std::chrono::steady_clock;

namespace
{

// Visits every voxel, so delay-loaded buffers are read in.
void touchVoxels(const openvdb::GridBase::ConstPtr &grid)
{
	openvdb::FloatGrid::ConstPtr floatGrid = openvdb::gridConstPtrCast<openvdb::FloatGrid>(grid);
	if (!floatGrid)
	{
		throw std::runtime_error("touchVoxels - not a float grid");
	}
	openvdb::math::MinMax<float> extrema = openvdb::tools::minMax(floatGrid->tree());
	benchmark::DoNotOptimize(extrema);
}

// What a caller of plain OpenVDB writes to have a grid free of its file: every leaf asked for a
// voxel, over the leaves in parallel.
void loadAllLeaves(const openvdb::GridBase::ConstPtr &grid)
{
	const openvdb::FloatTree &tree = openvdb::gridConstPtrCast<openvdb::FloatGrid>(grid)->tree();
	openvdb::tree::LeafManager<const openvdb::FloatTree> leaves(tree);
	leaves.foreach ([](const openvdb::FloatTree::LeafNodeType &leaf, size_t) { benchmark::DoNotOptimize(leaf.getValue(0)); });
}

void oursFirstAccess(benchmark::State &state, const std::string &fileName, const std::string &gridName, bool touch)
{
	for (auto _ : state)
	{
		OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		const Clock::time_point start = Clock::now();
		openvdb::GridBase::ConstPtr grid = object->findGrid(gridName);
		if (touch)
		{
			touchVoxels(grid);
		}
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		if (!grid)
		{
			state.SkipWithError("findGrid found no grid");
			break;
		}
	}
}

void plainFirstAccess(benchmark::State &state, const std::string &fileName, const std::string &gridName, bool touch)
{
	for (auto _ : state)
	{
		openvdb::io::File file(fileName);
		file.setCopyMaxBytes(0);
		file.open(true);
		const Clock::time_point start = Clock::now();
		openvdb::GridBase::ConstPtr grid = file.readGrid(gridName);
		if (touch)
		{
			touchVoxels(grid);
		}
		else
		{
			loadAllLeaves(grid);
		}
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
	}
}

// The peak resident memory a first access needs beyond the grid it yields: the high-water mark is
// reset just before the access (freed heap handed back first), the grid's own size taken off.
// Includes the file's pages mapped and touched on the plain side.
void firstAccessMemory(benchmark::State &state, const std::string &fileName, const std::string &gridName, bool ours)
{
	// Once beforehand, so that what a first read sets up for good (TBB's workers, their stacks
	// and heaps) is not taken for memory the read needs.
	OstrelVDB::ConstVDBObjectPtr(new OstrelVDB::VDBObject(fileName))->findGrid(gridName);
	int64_t beyond = std::numeric_limits<int64_t>::min();
	int64_t growth = 0;
	int64_t gridBytes = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		OstrelVDB::ConstVDBObjectPtr object = ours ? new OstrelVDB::VDBObject(fileName) : nullptr;
		std::unique_ptr<openvdb::io::File> file;
		if (!ours)
		{
			file.reset(new openvdb::io::File(fileName));
			file->setCopyMaxBytes(0);
			file->open(true);
		}
		const int64_t before = startPeakMeasurement(state);
		if (before < 0)
		{
			return;
		}
		state.ResumeTiming();
		openvdb::GridBase::ConstPtr grid = ours ? object->findGrid(gridName) : file->readGrid(gridName);
		if (!ours)
		{
			loadAllLeaves(grid);
		}
		state.PauseTiming();
		gridBytes = int64_t(grid->memUsage());
		growth = std::max(growth, PeakMemory::peak() - before);
		beyond = std::max(beyond, PeakMemory::peak() - before - gridBytes);
		grid.reset();
		object.reset();
		file.reset();
		state.ResumeTiming();
	}
	// Negative when the grid's own estimate of its memory exceeds what became resident.
	state.counters["beyond_grid_bytes"] = double(beyond);
	state.counters["peak_growth_bytes"] = double(growth);
	state.counters["grid_bytes"] = double(gridBytes);
}

} // namespace

void OstrelVDBBench::registerGridAccessBenchmarks()
{
	for (const GridFile &gridFile : singleGridFiles())
	{
		const std::string fileName = dataFile(gridFile.file);
		const std::string gridName = gridFile.gridName;
		for (const bool touch : {false, true})
		{
			const std::string group = touch ? "FirstAccessTouched" : "FirstAccess";
			benchmark::RegisterBenchmark((group + "/ours/" + gridFile.label).c_str(),
			                             [=](benchmark::State &state) { oursFirstAccess(state, fileName, gridName, touch); })
			    ->UseManualTime();
			benchmark::RegisterBenchmark((group + "/plain/" + gridFile.label).c_str(),
			                             [=](benchmark::State &state) { plainFirstAccess(state, fileName, gridName, touch); })
			    ->UseManualTime();
		}
	}
	const std::string manyFile = dataFile(Files::many);
	const std::string manyGrid = manyGridName(manyGridCount / 2);
	benchmark::RegisterBenchmark("FirstAccess/ours/many",
	                             [=](benchmark::State &state) { oursFirstAccess(state, manyFile, manyGrid, false); })
	    ->UseManualTime();
	benchmark::RegisterBenchmark("FirstAccess/plain/many",
	                             [=](benchmark::State &state) { plainFirstAccess(state, manyFile, manyGrid, false); })
	    ->UseManualTime();

	std::vector<GridFile> memoryFiles = singleGridFiles();
	memoryFiles.push_back({"many", Files::many, manyGrid});
	for (const GridFile &gridFile : memoryFiles)
	{
		const std::string fileName = dataFile(gridFile.file);
		const std::string gridName = gridFile.gridName;
		for (const bool ours : {true, false})
		{
			addBenchmark(std::string("FirstAccessMemory/") + (ours ? "ours/" : "plain/") + gridFile.label,
			             [=](benchmark::State &state) { firstAccessMemory(state, fileName, gridName, ours); })
			    ->Iterations(3);
		}
	}
}
