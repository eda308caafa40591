// What a process holds while it reads files: never a mapping of a file, one descriptor per open
// file, and after many damaged files opened, read, hashed and dropped, the descriptors it started
// with and little more memory. A failure the file's bytes cause is remembered for the object and
// its copies; one they do not cause (memory running out) is not, and the next access reads again.
// Every case runs in a forked child under a memory limit and a timeout.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "ChildProcess.h"
#include "FileLayout.h"
#include "OpenFiles.h"
#include "Ostrel/Exception.h"
#include "OstrelVDB/VDBObject.h"
#include "PointsTestFiles.h"
#include "VDBTestFiles.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTRELVDB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRELVDB_TEST_ASAN 1
#endif
#endif

#if defined(OSTRELVDB_TEST_ASAN)
// A corrupt size field should end as std::bad_alloc, as without the sanitizer.
extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#endif

using namespace OstrelVDBTest;

namespace
{

// Mappings of the file in this process.
size_t mappingsOf(const std::string &fileName)
{
	const std::string target = std::filesystem::weakly_canonical(fileName).string();
	std::ifstream maps("/proc/self/maps");
	size_t count = 0;
	std::string line;
	while (std::getline(maps, line))
	{
		const size_t slash = line.find('/');
		count += slash != std::string::npos && (line.substr(slash) == target || line.substr(slash) == target + " (deleted)");
	}
	return count;
}

int64_t residentBytes()
{
	std::ifstream statm("/proc/self/statm");
	int64_t size = 0, resident = 0;
	statm >> size >> resident;
	return resident * int64_t(::sysconf(_SC_PAGESIZE));
}

// "grid" or "exception <kind>: <what>".
std::string outcome(const std::function<void()> &access)
{
	try
	{
		access();
		return "grid";
	}
	catch (const Ostrel::IOException &e)
	{
		return std::string("exception Ostrel::IOException: ") + e.what();
	}
	catch (const std::exception &e)
	{
		return std::string("exception ") + typeid(e).name() + ": " + e.what();
	}
}

// Reads every grid and hashes the object's grids, as a host caching them would; whatever fails
// is dropped with the object.
void useAndDrop(const std::string &fileName)
{
	try
	{
		const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		for (const std::string &name : object->gridNames())
		{
			try
			{
				// The writable lookup, so that the hash below serialises the grids.
				object->findGrid(name);
			}
			catch (const std::exception &)
			{
			}
		}
		Ostrel::MurmurHash h;
		object->hash(h);
	}
	catch (const std::exception &)
	{
	}
}

// The valid files the damaged ones are made from: compressed and uncompressed level sets and fog,
// several grids, and points.
std::vector<std::string> writeSources(const TemporaryDirectory &directory)
{
	const std::vector<std::string> names = {directory.file("zip.vdb"), directory.file("blosc.vdb"), directory.file("uncompressed.vdb"),
	                                        directory.file("points.vdb"), directory.file("points-large.vdb")};
	const ChildResult written = runInChild(
	    [&]
	    {
		    initializeOpenVDB();
		    openvdb::FloatGrid::Ptr sphere =
		        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(4.0f, openvdb::Vec3f(8.0f), 0.25f, 3.0f);
		    sphere->setName("sphere");
		    openvdb::FloatGrid::Ptr fog = makeBoxGrid("fog", 0.25, openvdb::Coord(1, 2, 3), openvdb::Coord(20, 19, 18), 0.5f);
		    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
		    const std::pair<std::string, uint32_t> compressed[] = {
		        {names[0], openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK},
		        {names[1], openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK},
		        {names[2], openvdb::io::COMPRESS_NONE}};
		    for (const auto &[name, compression] : compressed)
		    {
			    openvdb::io::File file(name);
			    file.setCompression(compression);
			    file.write({sphere, fog});
			    file.close();
		    }
		    writeVDB(names[3], {makePointsGrid("points", 300)});
		    writeVDB(names[4], {makePointsGrid("points", 5000), makePointsGrid("more", 700)});
		    return 0;
	    },
	    120, size_t(4) << 30);
	if (written.exitCode != 0)
	{
		throw std::runtime_error("cannot write the source files: " + written.describe());
	}
	return names;
}

// The index-th damaged copy of a file, as the damage sweep makes them: every fifth a truncation,
// at lengths spread through the file; the others a seeded byte flip, most of them in a grid's
// topology and voxel buffers, so that the file opens and its first read fails.
std::string damagedCopy(const std::string &bytes, const FileLayout &layout, size_t index, size_t count)
{
	if (index % 5 == 0)
	{
		return bytes.substr(0, (bytes.size() - 1) * (index + 1) / (count + 1));
	}
	std::mt19937 random(uint32_t(index) * 2654435761u + 12345u);
	const GridLayout &grid = layout.grids[random() % layout.grids.size()];
	const bool inBuffers = random() % 3 != 0 && grid.endPos > grid.blockPos;
	const int64_t from = inBuffers ? grid.blockPos : grid.gridPos;
	const int64_t to = inBuffers ? grid.endPos : grid.blockPos;
	std::string copy = bytes;
	const size_t at = size_t(from + int64_t(random() % uint64_t(std::max<int64_t>(to - from, 1))));
	copy[at] = char(copy[at] ^ char(1 + random() % 255));
	return copy;
}

// Damaged copies of the sources, filesPerSource of each, opened, read, hashed and dropped in one
// process: it ends with the descriptors it started with, and at most mostGrowth more memory.
void checkDamagedFilesGiveBack(const TemporaryDirectory &directory, const std::vector<std::string> &sources, size_t filesPerSource,
                               [[maybe_unused]] int64_t mostGrowth)
{
	std::vector<std::pair<std::string, FileLayout>> originals;
	initializeOpenVDB(); // for the layout's descriptor reads; starts no thread
	for (const std::string &source : sources)
	{
		originals.emplace_back(readBytes(source), LayoutReader().read(source));
	}

	const ChildResult result = runInChild(
	    [&]
	    {
		    // The pools, registries and caches a first use sets up for good are not taken for growth.
		    for (int i = 0; i < 10; ++i)
		    {
			    for (const std::string &source : sources)
			    {
				    useAndDrop(source);
			    }
		    }
		    const auto report = [](const std::string &when)
		    {
			    ::malloc_trim(0);
			    reportLine(when + " " + std::to_string(openDescriptorCount()) + " " + std::to_string(residentBytes()));
		    };
		    report("start");
		    const std::string fileName = directory.file("damaged.vdb");
		    // The sources in turn, so that every kind of file is met early.
		    for (size_t done = 0; done < filesPerSource * originals.size(); ++done)
		    {
			    const auto &[bytes, layout] = originals[done % originals.size()];
			    writeBytes(fileName, damagedCopy(bytes, layout, done / originals.size(), filesPerSource));
			    useAndDrop(fileName);
			    std::remove(fileName.c_str());
			    if ((done + 1) % 250 == 0)
			    {
				    report("after-" + std::to_string(done + 1));
			    }
		    }
		    report("end");
		    return 0;
	    },
	    280, size_t(8) << 30);

	std::map<std::string, std::pair<size_t, int64_t>> figures;
	for (const std::string &line : result.lines)
	{
		std::istringstream in(line);
		std::string when;
		std::pair<size_t, int64_t> figure;
		in >> when >> figure.first >> figure.second;
		figures[when] = figure;
		std::cout << "[resources] " << when << ": " << figure.first << " descriptors, " << figure.second / (1 << 20) << " MiB resident"
		          << std::endl;
	}
	ASSERT_FALSE(result.crashed || result.timedOut) << result.describe();
	ASSERT_EQ(result.exitCode, 0) << result.describe();
	ASSERT_TRUE(figures.count("start") && figures.count("end")) << result.describe();
	EXPECT_EQ(figures["end"].first, figures["start"].first) << "descriptors left open";
#if defined(OSTRELVDB_TEST_SANITIZED)
	// The sanitizer's allocator keeps freed blocks in quarantine and its shadow memory grows with
	// the heap, so resident size says nothing about what the plug-in keeps; the descriptors still do.
	std::cout << "[resources] the memory bound is not checked under a sanitizer" << std::endl;
#else
	EXPECT_LE(figures["end"].second - figures["start"].second, mostGrowth) << "memory kept after the damaged files";
#endif
}

TEST(ResourceTest, DamagedFilesGiveBackTheirDescriptorsAndMemory)
{
	TemporaryDirectory directory;
	checkDamagedFilesGiveBack(directory, writeSources(directory), 400, int64_t(32) << 20);
}

// Points with compressed attributes of every codec, and arrays that span pages: OpenVDB's reader
// makes a handle for every array before it decodes one, and a page that fails to decode there
// would leave every handle and page not yet read allocated for good.
TEST(ResourceTest, DamagedPointsFilesGiveBackTheirMemory)
{
	TemporaryDirectory directory;
	const std::vector<std::string> sources = {directory.file("points.vdb"), directory.file("points-large.vdb")};
	const ChildResult written = runInChild(
	    [&]
	    {
		    writeVDB(sources[0], {makePointsGridWithAttributes("points", 1000, 6000)});
		    writeVDB(sources[1], {makePointsGridWithAttributes("points", 3000), makePointsGridWithAttributes("more", 200, 6000)});
		    return 0;
	    },
	    120, size_t(4) << 30);
	ASSERT_EQ(written.exitCode, 0) << written.describe();
	checkDamagedFilesGiveBack(directory, sources, 1000, int64_t(8) << 20);
}

TEST(ResourceTest, NoMappingAndOneDescriptorPerFile)
{
	TemporaryDirectory directory;
	const std::vector<std::string> sources = writeSources(directory);
	const ChildResult result = runInChild(
	    [&]
	    {
		    const auto check = [](const std::string &when, const std::string &fileName, size_t descriptors)
		    {
			    const size_t mapped = mappingsOf(fileName);
			    const size_t open = openHandlesOn(fileName) - mapped;
			    if (mapped != 0 || open != descriptors)
			    {
				    reportLine(std::filesystem::path(fileName).filename().string() + " " + when + ": " + std::to_string(mapped) +
				               " mappings, " + std::to_string(open) + " descriptors (expected none and " + std::to_string(descriptors) +
				               ")");
			    }
		    };
		    for (const std::string &fileName : sources)
		    {
			    {
				    const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
				    check("opened", fileName, 1);
				    const Ostrel::ObjectPtr copy = object->copy();
				    check("copied, unread", fileName, 1);
				    for (const std::string &name : object->gridNames())
				    {
					    object->findGrid(name);
				    }
				    Ostrel::MurmurHash h;
				    object->hash(h);
				    check("read and hashed", fileName, 1);
			    }
			    check("dropped", fileName, 0);
		    }
		    return 0;
	    },
	    120, size_t(4) << 30);
	ASSERT_FALSE(result.crashed || result.timedOut) << result.describe();
	EXPECT_EQ(result.exitCode, 0) << result.describe();
	for (const std::string &line : result.lines)
	{
		ADD_FAILURE() << line;
	}
}

// A fog box written with zip, its first leaf's compressed values broken: the file opens and the
// grid's first read fails in zlib. The failure is the file's, so it is given again, to the
// object and every copy, without reading the file again.
TEST(ResourceTest, AFailureOfTheFilesBytesIsRememberedForTheObjectAndItsCopies)
{
	TemporaryDirectory directory;
	const std::string fileName = directory.file("broken.vdb");
	const ChildResult result = runInChild(
	    [&]
	    {
		    {
			    openvdb::io::File file(fileName);
			    file.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
			    file.write({makeBoxGrid("fog", 0.25, openvdb::Coord(0), openvdb::Coord(31), 0.5f)});
			    file.close();
		    }
		    const FileLayout layout = LayoutReader().read(fileName);
		    std::string bytes = readBytes(fileName);
		    // A leaf's buffer: its value mask, a byte saying how inactive values are stored, then
		    // the zip chunk's size and the zlib stream; past the stream's two-byte header, zeros
		    // make a stored block whose lengths disagree.
		    const size_t zipped = size_t(layout.grids[0].blockPos + 64 + 1 + 8);
		    if (uint8_t(bytes[zipped]) != 0x78)
		    {
			    reportLine("fixture: no zlib stream at the first leaf");
			    return 1;
		    }
		    std::memset(&bytes[zipped + 2], 0, 8);
		    writeBytes(fileName, bytes);

		    const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		    const Ostrel::ObjectPtr copyBefore = object->copy();
		    const auto read = [](const Ostrel::ObjectPtr &o)
		    { return outcome([&] { static_cast<const OstrelVDB::VDBObject &>(*o).findGrid("fog"); }); };
		    reportLine(read(object));
		    // Were the file read again, it would now be found changed.
		    ::truncate(fileName.c_str(), 0);
		    reportLine(read(object));
		    reportLine(read(copyBefore));
		    reportLine(read(object->copy()));
		    return 0;
	    },
	    60, size_t(2) << 30);
	ASSERT_FALSE(result.crashed || result.timedOut) << result.describe();
	ASSERT_EQ(result.exitCode, 0) << result.describe();
	ASSERT_EQ(result.lines.size(), 4u) << result.describe();
	std::cout << "[resources] damaged grid: " << result.lines[0] << std::endl;
	EXPECT_EQ(result.lines[0].rfind("exception ", 0), 0u) << result.lines[0];
	EXPECT_NE(result.lines[0].find(fileName), std::string::npos) << result.lines[0];
	EXPECT_NE(result.lines[0].find("\"fog\""), std::string::npos) << result.lines[0];
	for (size_t i = 1; i < result.lines.size(); ++i)
	{
		EXPECT_EQ(result.lines[i], result.lines[0]) << "access " << i;
	}
}

// The first read runs out of memory (the address space is held to 4 MiB more than the process
// already has: the grid's topology fits, its voxels do not); once memory is back, the next access reads the grid, for the object and its
// copies.
TEST(ResourceTest, AReadThatRanOutOfMemoryIsTriedAgain)
{
#if defined(OSTRELVDB_TEST_SANITIZED)
	// The sanitizer reserves terabytes of shadow address space, so no address-space limit can be
	// set that the read runs into and the rest of the process does not.
	GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
#endif
	TemporaryDirectory directory;
	const std::string fileName = directory.file("sphere.vdb");
	const std::string small = directory.file("small.vdb");
	// Written in a child of its own: the grids' freed memory would stay in the reader's heap.
	const ChildResult written = runInChild(
	    [&]
	    {
		    // Inside one upper node, so that its topology is a few hundred KiB and its voxels 10 MiB.
		    openvdb::FloatGrid::Ptr sphere =
		        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(10.0f, openvdb::Vec3f(20.0f), 0.1f, 3.0f);
		    sphere->setName("surface");
		    // Zip: blosc does not check its own allocations, and a failed one crashes inside it.
		    openvdb::io::File file(fileName);
		    file.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
		    file.write({sphere});
		    file.close();
		    writeVDB(small, {makeBoxGrid("fog", 0.5, openvdb::Coord(0), openvdb::Coord(63), 1.0f)});
		    reportLine("grid " + std::to_string(sphere->activeVoxelCount()));
		    return 0;
	    },
	    60, size_t(4) << 30);
	ASSERT_EQ(written.lines.size(), 1u) << written.describe();
	const std::string expected = written.lines[0];

	const ChildResult result = runInChild(
	    [&]
	    {
		    // One heap for every thread, so that the limit binds on TBB's workers too rather than
		    // on the main thread's heap only.
		    ::mallopt(M_ARENA_MAX, 1);
		    // Once, on a small grid, so that the thread pool and what a first read sets up for good
		    // are there.
		    useAndDrop(small);
		    // Every worker started before the limit (a small grid may not wake them all on a busy
		    // machine), so that no thread's stack is mapped under it.
		    tbb::parallel_for(0, 4 * int(std::thread::hardware_concurrency()),
		                      [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
		    ::malloc_trim(0);

		    const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		    const Ostrel::ObjectPtr copy = object->copy();
		    const auto read = [](const Ostrel::ObjectPtr &o)
		    {
			    std::string count;
			    const std::string result = outcome(
			        [&]
			        {
				        const openvdb::GridBase::ConstPtr grid = static_cast<const OstrelVDB::VDBObject &>(*o).findGrid("surface");
				        count = std::to_string(grid->activeVoxelCount());
			        });
			    return result == "grid" ? result + " " + count : result;
		    };

		    rlimit original;
		    ::getrlimit(RLIMIT_AS, &original);
		    std::ifstream statm("/proc/self/statm");
		    size_t pages = 0;
		    statm >> pages;
		    const rlimit tight = {pages * size_t(::sysconf(_SC_PAGESIZE)) + (size_t(4) << 20), original.rlim_max};
		    ::setrlimit(RLIMIT_AS, &tight);
		    const std::string first = read(object);
		    ::setrlimit(RLIMIT_AS, &original);
		    reportLine(first);
		    reportLine(read(object));
		    reportLine(read(copy));
		    return 0;
	    },
	    60, size_t(4) << 30);
	ASSERT_FALSE(result.crashed || result.timedOut) << result.describe();
	ASSERT_EQ(result.exitCode, 0) << result.describe();
	ASSERT_EQ(result.lines.size(), 3u) << result.describe();
	std::cout << "[resources] out of memory: " << result.lines[0] << std::endl;
	ASSERT_EQ(result.lines[0].rfind("exception ", 0), 0u) << "the limit did not make the read fail: " << result.lines[0];
	EXPECT_EQ(result.lines[1], expected) << "the object, after " << result.lines[0];
	EXPECT_EQ(result.lines[2], expected) << "its copy, after " << result.lines[0];
}

} // namespace
