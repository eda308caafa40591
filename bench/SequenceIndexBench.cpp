// A whole frame sequence indexed in one call, against a loop of plain OpenVDB opens and bounds of
// the same files; refresh() after one frame changed; the index's memory per frame.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openvdb/io/File.h>

#include "OstrelVDB/VDBSequence.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;

namespace
{

std::string sequencePattern()
{
	return dataFile(Files::sequence) + "/frame_####.vdb";
}

int frameCount()
{
	return tinyDataSet() ? tinySequenceFrameCount : sequenceFrameCount;
}

void ours(benchmark::State &state)
{
	const std::string pattern = sequencePattern();
	for (auto _ : state)
	{
		OstrelVDB::VDBSequence sequence(pattern);
		Imath::Box3f bound = sequence.bound();
		benchmark::DoNotOptimize(bound);
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * frameCount());
}

// What a loader does with OpenVDB alone: each frame opened, its descriptors read, its bound taken.
void plain(benchmark::State &state)
{
	std::vector<std::string> files;
	for (int i = 0; i < frameCount(); ++i)
	{
		files.push_back(dataFile(sequenceFrameName(i).c_str()));
	}
	for (auto _ : state)
	{
		Imath::Box3d all;
		for (const std::string &fileName : files)
		{
			openvdb::io::File file(fileName);
			file.setCopyMaxBytes(0);
			file.open(true);
			all.extendBy(plainWorldBound(*file.readAllGridMetadata()));
		}
		benchmark::DoNotOptimize(all);
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * frameCount());
}

// One frame's modification time moved before each refresh, so that exactly that frame is scanned
// again; the memory the index holds per frame, counted by the allocator.
void refreshAfterOneChange(benchmark::State &state)
{
	const std::string pattern = sequencePattern();
	::malloc_trim(0);
	const size_t before = ::mallinfo2().uordblks;
	OstrelVDB::VDBSequence sequence(pattern);
	const size_t after = ::mallinfo2().uordblks;
	const std::string changed = dataFile(sequenceFrameName(frameCount() / 2).c_str());
	int64_t step = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		struct stat status;
		::stat(changed.c_str(), &status);
		timespec times[2] = {status.st_atim, status.st_mtim};
		times[1].tv_nsec = (times[1].tv_nsec + 1000 + (++step % 2)) % 1000000000;
		::utimensat(AT_FDCWD, changed.c_str(), times, 0);
		state.ResumeTiming();
		sequence.refresh();
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * frameCount());
	state.counters["index_bytes_per_frame"] = double(after - before) / double(frameCount());
	state.counters["frames"] = double(sequence.size());
}

} // namespace

void OstrelVDBBench::registerSequenceIndexBenchmarks()
{
	addBenchmark("SequenceIndex/ours/index", ours);
	addBenchmark("SequenceIndex/plain/index", plain);
	// Set against the full index above.
	addBenchmark("SequenceIndex/ours/refresh", refreshAfterOneChange);
}
