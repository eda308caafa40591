// A grid read clipped to a box holding 1 %, 10 % or 50 % of its active voxels (for a level set, a
// cap of its surface; for the fog, a cap of its ball): a fresh object's readGrid against
// io::File::readGrid(name, box) on an open file followed by loading every leaf, and against our
// own whole first access, all in one run. Only the read is timed.
#include <cmath>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <openvdb/io/File.h>
#include <openvdb/tree/LeafManager.h>

#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;
using Clock = std::chrono::steady_clock;

namespace
{

// Bytes this process has read through system calls so far (pread among them).
uint64_t bytesReadByProcess()
{
	std::ifstream in("/proc/self/io");
	std::string key;
	uint64_t value = 0;
	while (in >> key >> value)
	{
		if (key == "rchar:")
		{
			return value;
		}
	}
	return 0;
}

// The grid's recorded world box: its centre and its radius along x.
openvdb::BBoxd recordedWorldBox(const std::string &fileName, const std::string &gridName)
{
	const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	const openvdb::GridBase::ConstPtr descriptor = object->descriptor(gridName);
	const openvdb::Vec3i min = descriptor->metaValue<openvdb::Vec3i>("file_bbox_min");
	const openvdb::Vec3i max = descriptor->metaValue<openvdb::Vec3i>("file_bbox_max");
	return descriptor->constTransform().indexToWorld(openvdb::CoordBBox(openvdb::Coord(min), openvdb::Coord(max)));
}

// A cap of the sphere or ball along +x holding that fraction of its surface (shell) or volume
// (ball): the box from the cap's plane to beyond the sphere.
openvdb::BBoxd capBox(const openvdb::BBoxd &world, double fraction, bool shell)
{
	const double radius = 0.5 * (world.max().x() - world.min().x());
	// The area of a cap of height h is 2 pi R h; its volume pi h^2 (3R - h) / 3.
	double height = 2.0 * radius * fraction;
	if (!shell)
	{
		double lo = 0.0, hi = 2.0 * radius;
		for (int i = 0; i < 60; ++i)
		{
			const double h = 0.5 * (lo + hi);
			(h * h * (3.0 * radius - h) / (4.0 * radius * radius * radius) < fraction ? lo : hi) = h;
		}
		height = lo;
	}
	const openvdb::Vec3d margin(1.0);
	return openvdb::BBoxd(openvdb::Vec3d(world.max().x() - height, world.min().y() - 1.0, world.min().z() - 1.0), world.max() + margin);
}

void loadAllLeaves(const openvdb::GridBase::ConstPtr &grid)
{
	const openvdb::FloatTree &tree = openvdb::gridConstPtrCast<openvdb::FloatGrid>(grid)->tree();
	openvdb::tree::LeafManager<const openvdb::FloatTree> leaves(tree);
	leaves.foreach ([](const openvdb::FloatTree::LeafNodeType &leaf, size_t) { benchmark::DoNotOptimize(leaf.getValue(0)); });
}

// Every active voxel of the grid, counted once per run from a whole read.
double activeVoxels(const std::string &fileName, const std::string &gridName)
{
	static std::map<std::string, double> counted;
	const auto it = counted.find(fileName);
	if (it != counted.end())
	{
		return it->second;
	}
	const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	return counted[fileName] = double(object->findGrid(gridName)->activeVoxelCount());
}

enum class Side
{
	Ours,
	Plain,
	WholeFirstAccess,
};

void clippedRead(benchmark::State &state, const std::string &fileName, const std::string &gridName, const openvdb::BBoxd &box, Side side)
{
	OstrelVDB::ReadStatistics statistics;
	uint64_t syscallBytes = 0;
	openvdb::GridBase::ConstPtr grid;
	for (auto _ : state)
	{
		grid.reset();
		OstrelVDB::ConstVDBObjectPtr object = side != Side::Plain ? new OstrelVDB::VDBObject(fileName) : nullptr;
		std::unique_ptr<openvdb::io::File> file;
		if (side == Side::Plain)
		{
			file.reset(new openvdb::io::File(fileName));
			file->setCopyMaxBytes(0);
			file->open(true);
		}
		const uint64_t before = bytesReadByProcess();
		const Clock::time_point start = Clock::now();
		if (side == Side::Ours)
		{
			grid = object->readGrid(gridName, box, &statistics);
		}
		else if (side == Side::Plain)
		{
			grid = file->readGrid(gridName, box);
			loadAllLeaves(grid);
		}
		else
		{
			grid = object->findGrid(gridName);
		}
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		syscallBytes = bytesReadByProcess() - before;
	}
	if (!grid)
	{
		state.SkipWithError("no grid");
		return;
	}
	state.counters["active_fraction"] = double(grid->activeVoxelCount()) / activeVoxels(fileName, gridName);
	state.counters["syscall_read_bytes"] = double(syscallBytes);
	if (side == Side::Ours)
	{
		state.counters["bytes_read"] = double(statistics.bytesRead);
		state.counters["topology_bytes"] = double(statistics.topologyBytes);
		state.counters["table_bytes"] = double(statistics.tableBytes);
		state.counters["box_buffer_bytes"] = double(statistics.leafBufferBytes);
		state.counters["leaves_read"] = double(statistics.leavesRead);
		state.counters["leaves"] = double(statistics.leaves);
	}
}

} // namespace

void OstrelVDBBench::registerClippedReadBenchmarks()
{
	for (const GridFile &gridFile : singleGridFiles())
	{
		if (std::string(gridFile.label) == "small")
		{
			continue;
		}
		const std::string fileName = dataFile(gridFile.file);
		const std::string gridName = gridFile.gridName;
		const bool shell = std::string(gridFile.file) != Files::fog;
		const openvdb::BBoxd world = recordedWorldBox(fileName, gridName);
		benchmark::RegisterBenchmark((std::string("ClippedRead/whole/") + gridFile.label).c_str(), [=](benchmark::State &state)
		                             { clippedRead(state, fileName, gridName, openvdb::BBoxd(), Side::WholeFirstAccess); })
		    ->UseManualTime();
		for (const int percent : {1, 10, 50})
		{
			const openvdb::BBoxd box = capBox(world, percent / 100.0, shell);
			const std::string suffix = std::string(gridFile.label) + "/" + std::to_string(percent) + "pct";
			benchmark::RegisterBenchmark(("ClippedRead/ours/" + suffix).c_str(),
			                             [=](benchmark::State &state) { clippedRead(state, fileName, gridName, box, Side::Ours); })
			    ->UseManualTime();
			benchmark::RegisterBenchmark(("ClippedRead/plain/" + suffix).c_str(),
			                             [=](benchmark::State &state) { clippedRead(state, fileName, gridName, box, Side::Plain); })
			    ->UseManualTime();
		}
	}
}
