// Failures of the system during a first read: pread and fstat fail, one call at a time, through
// the fault-injection shim linked before the C library. Each must give a clean error that is not
// remembered, so that the next read, of the object and of a copy made before, gives the grid.
// Every case runs in a forked child under a memory limit and a timeout.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <system_error>
#include <typeinfo>

#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "ChildProcess.h"
#include "FaultShim.h"
#include "Ostrel/Exception.h"
#include "OstrelVDB/VDBObject.h"
#include "PointsTestFiles.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;

namespace
{

struct Fault
{
	const char *name;
	int call;
	int mode;
	int error;
};

const Fault g_faults[] = {
    {"pread EIO", FAULT_SHIM_PREAD, FAULT_SHIM_ERROR, EIO},     {"pread ENOMEM", FAULT_SHIM_PREAD, FAULT_SHIM_ERROR, ENOMEM},
    {"pread EINTR", FAULT_SHIM_PREAD, FAULT_SHIM_ERROR, EINTR}, {"pread of 0 bytes", FAULT_SHIM_PREAD, FAULT_SHIM_NOTHING, 0},
    {"pread of half", FAULT_SHIM_PREAD, FAULT_SHIM_SHORT, 0},   {"fstat EIO", FAULT_SHIM_FSTAT, FAULT_SHIM_ERROR, EIO},
};

// "grid <hash>" once the grid is read (the object's hash then covers its voxels), else
// "exception <type>: <what>".
std::string readAndHash(const Ostrel::ObjectPtr &object, const std::string &gridName)
{
	try
	{
		static_cast<const OstrelVDB::VDBObject &>(*object).findGrid(gridName);
		Ostrel::MurmurHash h;
		object->hash(h);
		return "grid " + h.toString();
	}
	catch (const Ostrel::IOException &e)
	{
		return std::string("exception Ostrel::IOException: ") + e.what();
	}
	catch (const std::system_error &e)
	{
		return std::string("exception std::system_error: ") + e.what();
	}
	catch (const std::exception &e)
	{
		return std::string("exception ") + typeid(e).name() + ": " + e.what();
	}
}

struct Fixture
{
	std::string file;
	std::string grid;
};

// One grid a file, so that the object's hash is the grid's: a level set with zip and active
// masks (the delayed-load table read too), a blosc fog box, points, and an uncompressed box whose
// tree is larger than the first read's window, so that it is walked and read in windows.
std::vector<Fixture> writeFixtures(const TemporaryDirectory &directory)
{
	const std::vector<Fixture> fixtures = {{directory.file("zip.vdb"), "surface"},
	                                       {directory.file("blosc.vdb"), "fog"},
	                                       {directory.file("points.vdb"), "points"},
	                                       {directory.file("windows.vdb"), "large"}};
	const ChildResult written = runInChild(
	    [&]
	    {
		    initializeOpenVDB();
		    openvdb::FloatGrid::Ptr sphere =
		        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(6.0f, openvdb::Vec3f(3.0f), 0.25f, 3.0f);
		    sphere->setName("surface");
		    openvdb::io::File zip(fixtures[0].file);
		    zip.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
		    zip.write({sphere});
		    zip.close();
		    openvdb::io::File blosc(fixtures[1].file);
		    blosc.setCompression(openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK);
		    blosc.write({makeBoxGrid("fog", 0.5, openvdb::Coord(-9), openvdb::Coord(30), 0.25f)});
		    blosc.close();
		    writeVDB(fixtures[2].file, {makePointsGridWithAttributes("points", 900)});
		    // 34 MiB of voxels, beyond the 32 MiB read in one piece.
		    openvdb::io::File large(fixtures[3].file);
		    large.setCompression(openvdb::io::COMPRESS_NONE);
		    large.write({makeBoxGrid("large", 1.0, openvdb::Coord(0), openvdb::Coord(207), 1.5f)});
		    large.close();
		    return 0;
	    },
	    120, size_t(4) << 30);
	if (written.exitCode != 0)
	{
		throw std::runtime_error("cannot write the fixtures: " + written.describe());
	}
	return fixtures;
}

TEST(SystemFaultTest, APassingFailureOfTheSystemIsNeverRemembered)
{
	TemporaryDirectory directory;
	const std::vector<Fixture> fixtures = writeFixtures(directory);
	size_t injected = 0, remembered = 0, unclean = 0;
	for (const Fixture &fixture : fixtures)
	{
		// The clean read: its hash, and how many calls of each kind it makes.
		const ChildResult clean = runInChild(
		    [&]
		    {
			    const Ostrel::ObjectPtr object = new OstrelVDB::VDBObject(fixture.file);
			    faultShimArm(FAULT_SHIM_PREAD, 0, FAULT_SHIM_ERROR, 0);
			    const std::string result = readAndHash(object, fixture.grid);
			    faultShimDisarm();
			    reportLine(result);
			    reportLine(std::to_string(faultShimCalls(FAULT_SHIM_PREAD)) + " " + std::to_string(faultShimCalls(FAULT_SHIM_FSTAT)));
			    return 0;
		    },
		    60, size_t(4) << 30);
		ASSERT_EQ(clean.exitCode, 0) << clean.describe();
		ASSERT_EQ(clean.lines.size(), 2u) << clean.describe();
		const std::string expected = clean.lines[0];
		ASSERT_EQ(expected.rfind("grid ", 0), 0u) << expected;
		int64_t calls[2] = {0, 0};
		std::istringstream(clean.lines[1]) >> calls[FAULT_SHIM_PREAD] >> calls[FAULT_SHIM_FSTAT];
		ASSERT_GT(calls[FAULT_SHIM_PREAD], 0) << "the shim saw no pread: is it linked before the C library?";
		ASSERT_GT(calls[FAULT_SHIM_FSTAT], 0);
		std::cout << "[faults] " << fixture.grid << ": " << calls[FAULT_SHIM_PREAD] << " preads, " << calls[FAULT_SHIM_FSTAT]
		          << " fstats in a first read" << std::endl;

		for (const Fault &fault : g_faults)
		{
			// Every call of a short read; of a long one, about a dozen spread through it.
			const int64_t count = calls[fault.call];
			const int64_t step = std::max<int64_t>(1, count / 12);
			for (int64_t nth = 1; nth <= count; nth = nth + step > count && nth != count ? count : nth + step)
			{
				const ChildResult result = runInChild(
				    [&]
				    {
					    const Ostrel::ObjectPtr object = new OstrelVDB::VDBObject(fixture.file);
					    const Ostrel::ObjectPtr copy = object->copy();
					    faultShimArm(fault.call, nth, fault.mode, fault.error);
					    const std::string first = readAndHash(object, fixture.grid);
					    faultShimDisarm();
					    reportLine(first);
					    reportLine(readAndHash(object, fixture.grid));
					    reportLine(readAndHash(copy, fixture.grid));
					    return 0;
				    },
				    60, size_t(4) << 30);
				const std::string where = fixture.grid + ", " + fault.name + " at call " + std::to_string(nth);
				++injected;
				ASSERT_FALSE(result.crashed || result.timedOut) << where << ": " << result.describe();
				ASSERT_EQ(result.lines.size(), 3u) << where << ": " << result.describe();
				const std::string &first = result.lines[0];
				// A call the reader retries (an interrupted or a short read) gives the grid at once.
				const bool clean = first == expected || first.rfind("exception std::system_error: ", 0) == 0;
				unclean += !clean;
				EXPECT_TRUE(clean) << where << ": " << first;
				const bool readAgain = result.lines[1] == expected && result.lines[2] == expected;
				remembered += !readAgain;
				EXPECT_EQ(result.lines[1], expected) << where << ", the object after " << first;
				EXPECT_EQ(result.lines[2], expected) << where << ", its copy after " << first;
			}
		}
	}
	std::cout << "[faults] " << injected << " faults injected, " << unclean << " not a clean std::system_error, " << remembered
	          << " remembered" << std::endl;
}

} // namespace

namespace
{

// The grid's first read under an address-space limit, nothing else: "grid", or the exception.
std::string readOnly(const Ostrel::ObjectPtr &object, const std::string &gridName)
{
	try
	{
		static_cast<const OstrelVDB::VDBObject &>(*object).findGrid(gridName);
		return "grid";
	}
	catch (const std::system_error &e)
	{
		return std::string("exception std::system_error: ") + e.what();
	}
	catch (const std::bad_alloc &e)
	{
		return std::string("exception std::bad_alloc: ") + e.what();
	}
	catch (const std::exception &e)
	{
		return std::string("exception ") + typeid(e).name() + ": " + e.what();
	}
}

} // namespace

// A first read with the address space held to between one and three times what the grid takes
// beyond what the process already has: it gives the grid or a clean error (never a crash or a
// hang, in the parallel decode or in blosc), and once the limit is lifted the next read, of the
// object and of a copy, gives the grid.
TEST(SystemFaultTest, AFirstReadUnderAnAddressSpaceLimitFailsCleanlyAndIsTriedAgain)
{
#if defined(OSTRELVDB_TEST_SANITIZED)
	GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
#endif
	TemporaryDirectory directory;
	const std::vector<Fixture> fixtures = {
	    {directory.file("zip.vdb"), "surface"}, {directory.file("blosc.vdb"), "fog"}, {directory.file("points.vdb"), "points"}};
	const ChildResult written = runInChild(
	    [&]
	    {
		    initializeOpenVDB();
		    openvdb::FloatGrid::Ptr sphere =
		        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(10.0f, openvdb::Vec3f(20.0f), 0.1f, 3.0f);
		    sphere->setName("surface");
		    openvdb::io::File zip(fixtures[0].file);
		    zip.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
		    zip.write({sphere});
		    zip.close();
		    openvdb::io::File blosc(fixtures[1].file);
		    blosc.setCompression(openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK);
		    blosc.write({makeBoxGrid("fog", 0.5, openvdb::Coord(0), openvdb::Coord(159), 0.25f)});
		    blosc.close();
		    writeVDB(fixtures[2].file, {makePointsGridWithAttributes("points", 60000)});
		    return 0;
	    },
	    120, size_t(4) << 30);
	ASSERT_EQ(written.exitCode, 0) << written.describe();

	size_t cases = 0, crashed = 0, hung = 0, unclean = 0, wrongAfter = 0, refused = 0;
	for (const Fixture &fixture : fixtures)
	{
		const ChildResult clean = runInChild(
		    [&]
		    {
			    const Ostrel::ObjectPtr object = new OstrelVDB::VDBObject(fixture.file);
			    const openvdb::GridBase::ConstPtr grid = static_cast<const OstrelVDB::VDBObject &>(*object).findGrid(fixture.grid);
			    reportLine(std::to_string(grid->memUsage()));
			    reportLine(readAndHash(object, fixture.grid));
			    return 0;
		    },
		    60, size_t(4) << 30);
		ASSERT_EQ(clean.lines.size(), 2u) << clean.describe();
		const uint64_t gridBytes = std::stoull(clean.lines[0]);
		const std::string expected = clean.lines[1];
		std::cout << "[memory] " << fixture.grid << ": " << gridBytes / 1024 << " KiB in memory" << std::endl;
		for (int quarter = 4; quarter <= 12; ++quarter)
		{
			const ChildResult result = runInChild(
			    [&]
			    {
				    const Ostrel::ObjectPtr object = new OstrelVDB::VDBObject(fixture.file);
				    const Ostrel::ObjectPtr copy = object->copy();
				    rlimit original;
				    ::getrlimit(RLIMIT_AS, &original);
				    std::ifstream statm("/proc/self/statm");
				    size_t pages = 0;
				    statm >> pages;
				    const rlimit tight = {pages * size_t(::sysconf(_SC_PAGESIZE)) + gridBytes * quarter / 4, original.rlim_max};
				    ::setrlimit(RLIMIT_AS, &tight);
				    const std::string first = readOnly(object, fixture.grid);
				    ::setrlimit(RLIMIT_AS, &original);
				    reportLine(first);
				    reportLine(readAndHash(object, fixture.grid));
				    reportLine(readAndHash(copy, fixture.grid));
				    return 0;
			    },
			    20, size_t(4) << 30);
			const std::string where = fixture.grid + " at " + std::to_string(quarter / 4.0) + "x";
			++cases;
			crashed += result.crashed && !result.timedOut;
			hung += result.timedOut;
			if (result.crashed || result.timedOut || result.lines.size() != 3)
			{
				ADD_FAILURE() << where << ": " << result.describe();
				continue;
			}
			const std::string &first = result.lines[0];
			const bool clean = first == "grid" || first.rfind("exception std::system_error: ", 0) == 0 ||
			                   first.rfind("exception std::bad_alloc: ", 0) == 0;
			unclean += !clean;
			refused += first.find("needs about") != std::string::npos;
			EXPECT_TRUE(clean) << where << ": " << first;
			wrongAfter += result.lines[1] != expected || result.lines[2] != expected;
			EXPECT_EQ(result.lines[1], expected) << where << ", the object after " << first;
			EXPECT_EQ(result.lines[2], expected) << where << ", its copy after " << first;
		}
	}
	std::cout << "[memory] " << cases << " first reads under a limit: " << crashed << " crashed, " << hung << " hung, " << unclean
	          << " unclean, " << refused << " refused by the budget, " << wrongAfter << " wrong once the limit was lifted" << std::endl;
}
