// Opening a file and reading its bound, per file kind: the ".vdb" scene and the object alone,
// against io::File's open, its descriptors and the bound from the recorded boxes; and a whole
// sequence of frames opened and bounded from several threads, both ways.
#include <atomic>
#include <thread>
#include <vector>

#include <openvdb/io/File.h>

#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;

namespace
{

Imath::Box3d sceneOpenBound(const std::string &fileName)
{
	static const Ostrel::InternedString childName("vdb");
	OstrelScene::SceneInterfacePtr scene = OstrelScene::SceneInterface::create(fileName, OstrelScene::SceneInterface::Read);
	return scene->child(childName)->readBound(0.0);
}

Imath::Box3d objectOpenBound(const std::string &fileName)
{
	OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	const Imath::Box3f bound = object->bound();
	return Imath::Box3d(Imath::V3d(bound.min), Imath::V3d(bound.max));
}

// What a caller of plain OpenVDB does for the same answer.
Imath::Box3d plainOpenBound(const std::string &fileName)
{
	openvdb::io::File file(fileName);
	file.setCopyMaxBytes(0);
	file.open(true);
	openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
	return plainWorldBound(*grids);
}

void openBound(benchmark::State &state, const std::string &fileName, Imath::Box3d (*open)(const std::string &))
{
	for (auto _ : state)
	{
		Imath::Box3d bound = open(fileName);
		benchmark::DoNotOptimize(bound);
	}
}

const std::vector<std::string> &sequenceFiles()
{
	static const std::vector<std::string> files = []
	{
		std::vector<std::string> result;
		const int count = tinyDataSet() ? tinySequenceFrameCount : sequenceFrameCount;
		for (int i = 0; i < count; ++i)
		{
			result.push_back(dataFile(sequenceFrameName(i).c_str()));
		}
		return result;
	}();
	return files;
}

// Every frame once, handed out to the threads one at a time; the time is the whole sequence's.
void sequenceOpenBound(benchmark::State &state, int threadCount, Imath::Box3d (*open)(const std::string &))
{
	const std::vector<std::string> &files = sequenceFiles();
	for (auto _ : state)
	{
		std::atomic<size_t> next(0);
		std::vector<std::thread> threads;
		for (int t = 0; t < threadCount; ++t)
		{
			threads.emplace_back(
			    [&]
			    {
				    for (size_t i = next++; i < files.size(); i = next++)
				    {
					    Imath::Box3d bound = open(files[i]);
					    benchmark::DoNotOptimize(bound);
				    }
			    });
		}
		for (std::thread &thread : threads)
		{
			thread.join();
		}
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}

} // namespace

void OstrelVDBBench::registerOpenBoundBenchmarks()
{
	std::vector<std::pair<const char *, const char *>> files = allFiles();
	files.insert(files.begin() + 2, {"frame", Files::frame});
	for (const auto &[label, file] : files)
	{
		const std::string fileName = dataFile(file);
		addBenchmark(std::string("OpenBound/ours/") + label,
		             [fileName](benchmark::State &state) { openBound(state, fileName, sceneOpenBound); });
		addBenchmark(std::string("OpenBound/plain/") + label,
		             [fileName](benchmark::State &state) { openBound(state, fileName, plainOpenBound); });
		addBenchmark(std::string("OpenBoundObject/ours/") + label,
		             [fileName](benchmark::State &state) { openBound(state, fileName, objectOpenBound); });
		addBenchmark(std::string("OpenBoundObject/plain/") + label,
		             [fileName](benchmark::State &state) { openBound(state, fileName, plainOpenBound); });
	}
	for (const int threads : {1, 8})
	{
		const std::string data = std::to_string(threads) + "threads";
		addBenchmark("SequenceOpenBound/ours/" + data,
		             [threads](benchmark::State &state) { sequenceOpenBound(state, threads, objectOpenBound); });
		addBenchmark("SequenceOpenBound/plain/" + data,
		             [threads](benchmark::State &state) { sequenceOpenBound(state, threads, plainOpenBound); });
	}
}
