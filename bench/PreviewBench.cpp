// The preview of a grid, previewGrid at the default size, against what it must stay below: the
// grid's first access (FirstAccess/ours/* in GridAccessBench.cpp, the same data in the same run)
// and OpenVDB's own parallel visit of every active value (tools::minMax). Also the tool's whole
// cost for a grid not read yet: the first access and the preview together.
//
// Registered as the binary starts, before main() knows the data folder: the bodies look their
// files up only when they run.
#include <chrono>

#include <openvdb/tools/Count.h>

#include "OstrelVDB/GridPreview.h"
#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"

using namespace OstrelVDBBench;
using Clock = std::chrono::steady_clock;

namespace
{

void oursPreview(benchmark::State &state, const GridFile &gridFile)
{
	OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(dataFile(gridFile.file));
	const openvdb::GridBase::ConstPtr grid = object->findGrid(gridFile.gridName);
	for (auto _ : state)
	{
		const OstrelVDB::GridPreview preview = OstrelVDB::previewGrid(*grid);
		benchmark::DoNotOptimize(preview.rgb.data());
	}
	state.counters["active_voxels"] = static_cast<double>(grid->activeVoxelCount());
}

void plainMinMax(benchmark::State &state, const GridFile &gridFile)
{
	const openvdb::FloatGrid::Ptr grid = residentGrid(gridFile.file, gridFile.gridName);
	for (auto _ : state)
	{
		openvdb::math::MinMax<float> extrema = openvdb::tools::minMax(grid->tree());
		benchmark::DoNotOptimize(extrema);
	}
}

void oursFirstAccessAndPreview(benchmark::State &state, const GridFile &gridFile)
{
	for (auto _ : state)
	{
		OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(dataFile(gridFile.file));
		const Clock::time_point start = Clock::now();
		const OstrelVDB::GridPreview preview = OstrelVDB::previewGrid(*object->findGrid(gridFile.gridName));
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		benchmark::DoNotOptimize(preview.rgb.data());
	}
}

const bool g_registered = []
{
	for (const GridFile &gridFile : singleGridFiles())
	{
		addBenchmark(std::string("Preview/ours/") + gridFile.label, [=](benchmark::State &state) { oursPreview(state, gridFile); });
		addBenchmark(std::string("Preview/plainMinMax/") + gridFile.label, [=](benchmark::State &state) { plainMinMax(state, gridFile); });
		benchmark::RegisterBenchmark((std::string("PreviewFirstAccess/ours/") + gridFile.label).c_str(),
		                             [=](benchmark::State &state) { oursFirstAccessAndPreview(state, gridFile); })
		    ->UseManualTime();
	}
	return true;
}();

} // namespace
