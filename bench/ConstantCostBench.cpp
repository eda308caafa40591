// Costs that must not grow with the file: the hash of an unchanged object, the scene hashes,
// copying an object and its bound. Each runs on files of every size.
#include <unordered_map>

#include <openvdb/io/File.h>

#include "Ostrel/MurmurHash.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;

namespace
{

// The longname entry leads to the same data as small, so a difference between those two comes from
// the path, not from the content.
const std::vector<std::pair<const char *, const char *>> &constantCostFiles()
{
	static const std::vector<std::pair<const char *, const char *>> files = {
	    {"small", Files::small}, {"many", Files::many}, {"large", Files::large}, {"longname", Files::longNamed}};
	return files;
}

// Returns grids that carry their metadata and transform but no voxels, which is enough for names
// and bounds and keeps setup short even for the large file.
openvdb::GridPtrVecPtr gridDescriptors(const std::string &fileName)
{
	openvdb::io::File file(fileName);
	// Zero stops OpenVDB from making a private copy of a small file for delayed loading. It has to
	// be set before open, which is where the copy would be made.
	file.setCopyMaxBytes(0);
	file.open(true);
	return file.readAllGridMetadata();
}

void oursUnchangedHash(benchmark::State &state, const std::string &fileName)
{
	// Built outside the loop, so construction is not timed and the iterations all hash the same
	// object.
	OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	for (auto _ : state)
	{
		Ostrel::MurmurHash h;
		object->hash(h);
		benchmark::DoNotOptimize(h);
	}
}

// The part of an unchanged object's hash that its file gives: the name, appended as a string.
void plainFileNameHash(benchmark::State &state, const std::string &fileName)
{
	for (auto _ : state)
	{
		Ostrel::MurmurHash h;
		h.append(fileName);
		benchmark::DoNotOptimize(h);
	}
}

void oursSceneHash(benchmark::State &state, const std::string &fileName, OstrelScene::SceneInterface::HashType kind, bool atChild)
{
	OstrelScene::ConstSceneInterfacePtr root = OstrelScene::SceneInterface::create(fileName, OstrelScene::SceneInterface::Read);
	// The child is looked up once, before the loop, so the timing covers the hash call and not the
	// walk to the location.
	OstrelScene::ConstSceneInterfacePtr location = atChild ? root->child(Ostrel::InternedString("vdb")) : root;
	for (auto _ : state)
	{
		Ostrel::MurmurHash h;
		location->hash(kind, 0.0, h);
		benchmark::DoNotOptimize(h);
	}
}

void oursCopyFrom(benchmark::State &state, const std::string &fileName)
{
	OstrelVDB::ConstVDBObjectPtr source = new OstrelVDB::VDBObject(fileName);
	for (auto _ : state)
	{
		// Destination and context are new in each pass, so nothing carries over from an earlier
		// copy. Creating and releasing them counts towards the measured time.
		OstrelVDB::VDBObjectPtr copy = new OstrelVDB::VDBObject();
		Ostrel::Object::CopyContext context;
		copy->copyFrom(source.get(), &context);
		benchmark::DoNotOptimize(copy.get());
	}
}

// The least a shallow copy of a grid table does: copy a map of names to shared grids.
void plainCopyTable(benchmark::State &state, const std::string &fileName)
{
	std::unordered_map<std::string, openvdb::GridBase::Ptr> table;
	const openvdb::GridPtrVecPtr grids = gridDescriptors(fileName);
	for (const openvdb::GridBase::Ptr &grid : *grids)
	{
		// Keyed by name, so grids with equal names would collapse into one entry, the last one
		// read.
		table[grid->getName()] = grid;
	}
	for (auto _ : state)
	{
		// Copies the names and the shared pointers; the grids themselves are not duplicated.
		std::unordered_map<std::string, openvdb::GridBase::Ptr> copy(table);
		benchmark::DoNotOptimize(copy);
	}
}

void oursBound(benchmark::State &state, const std::string &fileName)
{
	OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	for (auto _ : state)
	{
		Imath::Box3f bound = object->bound();
		benchmark::DoNotOptimize(bound);
	}
}

void plainBound(benchmark::State &state, const std::string &fileName)
{
	// The file is read before the loop, so only the arithmetic over the recorded boxes is timed.
	openvdb::GridPtrVecPtr grids = gridDescriptors(fileName);
	for (auto _ : state)
	{
		Imath::Box3d bound = plainWorldBound(*grids);
		benchmark::DoNotOptimize(bound);
	}
}

} // namespace

void OstrelVDBBench::registerConstantCostBenchmarks()
{
	using Body = void (*)(benchmark::State &, const std::string &);
	const std::pair<const char *, Body> pairs[] = {
	    {"UnchangedHash/ours/", oursUnchangedHash},
	    {"UnchangedHash/plain/", plainFileNameHash},
	    {"CopyFrom/ours/", oursCopyFrom},
	    {"CopyFrom/plain/", plainCopyTable},
	    {"Bound/ours/", oursBound},
	    {"Bound/plain/", plainBound},
	};
	for (const auto &[name, body] : pairs)
	{
		for (const auto &[label, file] : constantCostFiles())
		{
			// The path is fixed at registration, so the data folder must already be set when this
			// function is called.
			const std::string fileName = dataFile(file);
			// A structured binding cannot be captured by a lambda in C++17, hence the named copy.
			// The captures are by value because the benchmark runs after this function has
			// returned.
			const Body run = body;
			addBenchmark(std::string(name) + label, [run, fileName](benchmark::State &state) { run(state, fileName); });
		}
	}

	using HashType = OstrelScene::SceneInterface::HashType;
	// Four hash kinds, two locations and four files give 32 benchmarks.
	for (const HashType kind : {HashType::BoundHash, HashType::ObjectHash, HashType::ChildNamesHash, HashType::HierarchyHash})
	{
		for (const bool atChild : {false, true})
		{
			for (const auto &[label, file] : constantCostFiles())
			{
				const std::string fileName = dataFile(file);
				// The number is the enumerator's value, so renumbering HashType changes the
				// benchmark names and breaks comparison with earlier results.
				const std::string name = "SceneHash" + std::to_string(static_cast<int>(kind)) + (atChild ? "/child/" : "/root/") + label;
				addBenchmark(name, [fileName, kind, atChild](benchmark::State &state) { oursSceneHash(state, fileName, kind, atChild); });
			}
		}
	}
}
