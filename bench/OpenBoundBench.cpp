// Opening a file and reading its bound: the ".vdb" scene against OpenVDB's File, per file size.
#include <openvdb/io/File.h>

#include "OstrelScene/SceneInterface.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;

namespace
{

void oursOpenBound(benchmark::State &state, const std::string &fileName)
{
	const Ostrel::InternedString childName("vdb");
	for (auto _ : state)
	{
		OstrelScene::SceneInterfacePtr scene = OstrelScene::SceneInterface::create(fileName, OstrelScene::SceneInterface::Read);
		Imath::Box3d bound = scene->child(childName)->readBound(0.0);
		benchmark::DoNotOptimize(bound);
	}
}

void plainOpenBound(benchmark::State &state, const std::string &fileName)
{
	for (auto _ : state)
	{
		openvdb::io::File file(fileName);
		file.setCopyMaxBytes(0);
		file.open(true);
		openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
		Imath::Box3d bound = plainWorldBound(*grids);
		benchmark::DoNotOptimize(bound);
	}
}

} // namespace

void OstrelVDBBench::registerOpenBoundBenchmarks()
{
	for (const auto &[label, file] : allFiles())
	{
		const std::string fileName = dataFile(file);
		addBenchmark(std::string("OpenBound/ours/") + label, [fileName](benchmark::State &state) { oursOpenBound(state, fileName); });
		addBenchmark(std::string("OpenBound/plain/") + label, [fileName](benchmark::State &state) { plainOpenBound(state, fileName); });
	}
}
