/*
 * Holds what the benchmarks share: the data folder, grids kept in memory, their serialised bytes,
 * and readings of the process's memory. setDataFolder has to run before anything builds a path,
 * because the loaders combine the stored folder with a file name at the moment they first load.
 * residentGrid reads a grid, serialisedGrid passes that grid through writeGrid into a capturing
 * stream, and both keep their results in maps guarded by a mutex. manyGrids relies on one-time
 * static initialisation instead. Cached data lives until the process ends, so callers may hold the
 * returned references.
 */
#include "BenchCommon.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/iostreams/stream.hpp>

#include <openvdb/io/File.h>
#include <openvdb/io/io.h>

using namespace OstrelVDBBench;

namespace
{

// The folder and the tiny flag are plain statics without a lock, so they must be set before
// threads start reading them.
std::string &dataFolder()
{
	static std::string folder;
	return folder;
}

bool &tiny()
{
	static bool value = false;
	return value;
}

// Keeps the bytes of a serialisation and where its chunk boundaries fell.
struct CapturingSink
{
	using char_type = char;
	using category = boost::iostreams::sink_tag;
	SerialisedGrid *target;
	std::streamsize write(const char *s, std::streamsize n)
	{
		target->bytes.insert(target->bytes.end(), s, s + n);
		// Both vectors grow in the same call, so the chunk sizes add up to the byte count and the
		// bytes can be replayed in the same pieces.
		target->chunks.push_back(static_cast<size_t>(n));
		return n;
	}
};

// Scans for the line that starts with the field and converts its kilobytes: a value of 2048 kB
// gives 2097152. A field that is not found, or a status file that cannot be opened, gives -1.
int64_t statusBytes(const char *field)
{
	std::ifstream status("/proc/self/status");
	const std::string prefix = std::string(field) + ":";
	std::string line;
	while (std::getline(status, line))
	{
		if (line.compare(0, prefix.size(), prefix) == 0)
		{
			std::istringstream value(line.substr(prefix.size()));
			int64_t kilobytes = -1;
			value >> kilobytes;
			return kilobytes * 1024;
		}
	}
	return -1;
}

} // namespace

void OstrelVDBBench::setDataFolder(const std::string &folder, bool tinySet)
{
	dataFolder() = folder;
	tiny() = tinySet;
}

bool OstrelVDBBench::tinyDataSet()
{
	return tiny();
}

std::string OstrelVDBBench::dataFile(const char *file)
{
	return dataFolder() + "/" + file;
}

void OstrelVDBBench::initializeOpenVDB()
{
	// The comma expression turns a void call into a value, so static initialisation runs it once,
	// even with several threads arriving together.
	static const bool initialized = (openvdb::initialize(), true);
	(void)initialized;
}

openvdb::FloatGrid::Ptr OstrelVDBBench::residentGrid(const char *file, const std::string &gridName)
{
	static std::mutex mutex;
	static std::map<std::pair<std::string, std::string>, openvdb::FloatGrid::Ptr> grids;

	std::lock_guard<std::mutex> lock(mutex);
	// The first request creates a null entry, and the reference lets the load fill it in place. If
	// loading throws, the entry stays null and the next call tries again. The lock is held
	// throughout, so a second thread waits instead of reading the file twice.
	openvdb::FloatGrid::Ptr &grid = grids[{file, gridName}];
	if (!grid)
	{
		initializeOpenVDB();
		openvdb::io::File vdb(dataFile(file));
		vdb.open(false);
		grid = openvdb::gridPtrCast<openvdb::FloatGrid>(vdb.readGrid(gridName));
		if (!grid)
		{
			throw std::runtime_error(std::string("residentGrid - ") + file + " has no float grid " + gridName);
		}
	}
	return grid;
}

const std::vector<GridFile> &OstrelVDBBench::singleGridFiles()
{
	static const std::vector<GridFile> files = {
	    {"small", Files::small, levelSetGridName},
	    {"fog", Files::fog, fogGridName},
	    {"large", Files::large, levelSetGridName},
	};
	return files;
}

const std::vector<std::pair<const char *, const char *>> &OstrelVDBBench::allFiles()
{
	static const std::vector<std::pair<const char *, const char *>> files = {
	    {"empty", Files::empty}, {"small", Files::small}, {"many", Files::many}, {"fog", Files::fog}, {"large", Files::large},
	};
	return files;
}

const openvdb::GridPtrVec &OstrelVDBBench::manyGrids()
{
	static const openvdb::GridPtrVec grids = []
	{
		initializeOpenVDB();
		openvdb::io::File file(dataFile(Files::many));
		file.open(false);
		openvdb::GridPtrVec result;
		for (int i = 0; i < manyGridCount; ++i)
		{
			result.push_back(file.readGrid(manyGridName(i)));
		}
		return result;
	}();
	return grids;
}

Imath::Box3d OstrelVDBBench::plainWorldBound(const openvdb::GridPtrVec &grids)
{
	Imath::Box3f result;
	for (const openvdb::GridBase::Ptr &grid : grids)
	{
		// metaValue throws when the entry is missing, so the grids must come from a file that
		// recorded its index bounds.
		const openvdb::Vec3d min(grid->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MIN));
		const openvdb::Vec3d max(grid->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MAX));
		// Voxel centres sit on whole indices, so half a voxel on each side covers the full cells:
		// indices 0 to 9 become -0.5 to 9.5, ten voxels wide.
		const openvdb::BBoxd world = grid->transform().indexToWorld(openvdb::BBoxd(min - 0.5, max + 0.5));
		result.extendBy(Imath::Box3f(Imath::V3f(float(world.min().x()), float(world.min().y()), float(world.min().z())),
		                             Imath::V3f(float(world.max().x()), float(world.max().y()), float(world.max().z()))));
	}
	return Imath::Box3d(Imath::V3d(result.min), Imath::V3d(result.max));
}

void OstrelVDBBench::writeGrid(std::ostream &os, const openvdb::GridBase &grid)
{
	openvdb::io::StreamMetadata::Ptr streamMetadata(new openvdb::io::StreamMetadata);
	openvdb::io::setStreamMetadataPtr(os, streamMetadata, true);
	grid.writeMeta(os);
	grid.writeTopology(os);
	grid.writeBuffers(os);
	grid.transform().write(os);
	// The metadata belongs to this call while the stream belongs to the caller, so the link is cut
	// before returning.
	openvdb::io::clearStreamMetadataPtr(os);
}

const SerialisedGrid &OstrelVDBBench::serialisedGrid(const char *file, const std::string &gridName)
{
	static std::mutex mutex;
	static std::map<std::pair<std::string, std::string>, SerialisedGrid> serialised;

	// Fetched before this function's own lock is taken, so the two mutexes are never held
	// together.
	openvdb::FloatGrid::Ptr grid = residentGrid(file, gridName);
	std::lock_guard<std::mutex> lock(mutex);
	auto found = serialised.find({file, gridName});
	if (found == serialised.end())
	{
		SerialisedGrid result;
		result.bytes.reserve(grid->memUsage());
		{
			// The inner scope matters: destroying the stream flushes the last partly filled buffer
			// into result, which must happen before result is moved into the map.
			boost::iostreams::stream<CapturingSink> stream(CapturingSink{&result}, 4096);
			writeGrid(stream, *grid);
		}
		found = serialised.emplace(std::make_pair(file, gridName), std::move(result)).first;
	}
	return found->second;
}

bool OstrelVDBBench::PeakMemory::reset()
{
	std::ofstream clearRefs("/proc/self/clear_refs");
	clearRefs << "5";
	// The write sits in the stream's buffer until now, so a refusal by the kernel only shows after
	// the flush.
	clearRefs.flush();
	return static_cast<bool>(clearRefs);
}

int64_t OstrelVDBBench::PeakMemory::peak()
{
	return statusBytes("VmHWM");
}

int64_t OstrelVDBBench::PeakMemory::current()
{
	return statusBytes("VmRSS");
}

benchmark::internal::Benchmark *OstrelVDBBench::addBenchmark(const std::string &name, std::function<void(benchmark::State &)> body)
{
	return benchmark::RegisterBenchmark(name.c_str(), std::move(body))->UseRealTime();
}
