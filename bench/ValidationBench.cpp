// The validation's own cost, set beside the OpenVDB calls it guards: the scan before a file is
// parsed against io::File's open and descriptor read, and the walk before a grid's first read
// against io::File::readGrid with every voxel then visited.
#include <chrono>

#include <openvdb/io/File.h>
#include <openvdb/tools/Count.h>

#include "io/FileScan.h"
#include "io/TreeWalk.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;
using Clock = std::chrono::steady_clock;

namespace
{

Imath::Box3d plainOpen(const std::string &fileName)
{
	openvdb::io::File file(fileName);
	// With a limit of 0 OpenVDB makes no private temporary copy of a small file before a
	// delayed-load open, so copying stays out of the measured time.
	file.setCopyMaxBytes(0);
	file.open(true);
	openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
	return plainWorldBound(*grids);
}

// Both sides run the same plainOpen; with scan true a ScannedFile is opened first, so the
// difference between them is the scan's cost. The scanned file lives to the end of the iteration,
// so its release is timed too.
void scannedOpenBound(benchmark::State &state, const std::string &fileName, bool scan)
{
	for (auto _ : state)
	{
		std::shared_ptr<OstrelVDB::ScannedFile> scanned;
		if (scan)
		{
			scanned = OstrelVDB::ScannedFile::open(fileName);
		}
		Imath::Box3d bound = plainOpen(fileName);
		benchmark::DoNotOptimize(bound);
	}
}

void touchedFirstAccess(benchmark::State &state, const std::string &fileName, const std::string &gridName, bool walk)
{
	for (auto _ : state)
	{
		// Scanned and opened before the clock starts, and on both sides, so that walk is the only
		// difference between the two measured times.
		const std::shared_ptr<OstrelVDB::ScannedFile> scanned = OstrelVDB::ScannedFile::open(fileName);
		openvdb::io::File file(fileName);
		file.setCopyMaxBytes(0);
		file.open(true);
		const Clock::time_point start = Clock::now();
		if (walk)
		{
			const OstrelVDB::FileScan &scan = scanned->scan();
			// checkTopology takes the grid's index in the scan, hence the search by name. The loop
			// doesn't stop at a match: each entry of that name is walked, and a name not found
			// walks nothing.
			for (size_t i = 0; i < scan.grids.size(); ++i)
			{
				if (scan.grids[i].name == gridName)
				{
					OstrelVDB::checkTopology(scanned->fd(), scan, i, fileName);
				}
			}
		}
		openvdb::FloatGrid::ConstPtr grid = openvdb::gridConstPtrCast<openvdb::FloatGrid>(file.readGrid(gridName));
		// After a delayed-load open, readGrid may leave voxel buffers on disk; visiting the active
		// values makes OpenVDB load them while the clock still runs.
		openvdb::math::MinMax<float> extrema = openvdb::tools::minMax(grid->tree());
		benchmark::DoNotOptimize(extrema);
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
	}
}

} // namespace

void OstrelVDBBench::registerValidationBenchmarks()
{
	for (const auto &[label, file] : allFiles())
	{
		const std::string fileName = dataFile(file);
		addBenchmark(std::string("ScannedOpenBound/ours/") + label,
		             [fileName](benchmark::State &state) { scannedOpenBound(state, fileName, true); });
		addBenchmark(std::string("ScannedOpenBound/plain/") + label,
		             [fileName](benchmark::State &state) { scannedOpenBound(state, fileName, false); });
	}
	for (const GridFile &gridFile : singleGridFiles())
	{
		const std::string fileName = dataFile(gridFile.file);
		const std::string gridName = gridFile.gridName;
		// The body reports its own time through SetIterationTime, so manual timing is required
		// here; the captures are copies because the benchmark runs after this loop has ended.
		benchmark::RegisterBenchmark((std::string("WalkedFirstAccessTouched/ours/") + gridFile.label).c_str(),
		                             [=](benchmark::State &state) { touchedFirstAccess(state, fileName, gridName, true); })
		    ->UseManualTime();
		benchmark::RegisterBenchmark((std::string("WalkedFirstAccessTouched/plain/") + gridFile.label).c_str(),
		                             [=](benchmark::State &state) { touchedFirstAccess(state, fileName, gridName, false); })
		    ->UseManualTime();
	}
}
