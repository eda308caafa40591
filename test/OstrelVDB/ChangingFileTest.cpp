// A file that changes while, or before, an object reads it: truncated, zeroed or rewritten in
// place while a first read runs on another thread, and renamed, renamed over or opened by a
// relative name before the process changes directory. Every try runs in a forked child under a
// memory limit and a timeout, so that a signal is counted rather than taking the test down. A
// first read ends in the grid exactly as written, or in the one report that the file changed;
// never in a signal, another error or a grid mixed from two versions of the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "ChildProcess.h"
#include "FileLayout.h"
#include "Ostrel/Exception.h"
#include "OstrelVDB/VDBObject.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;

namespace
{

const char *const g_changedMessage = "has changed since it was opened; reopen the file to read it";
const char *const g_gridName = "surface";

#if defined(OSTRELVDB_TEST_SANITIZED)
// A sanitized read is many times slower; a smaller sphere keeps the read window a few ms wide.
const double g_radiusInVoxels = 60.0;
#else
const double g_radiusInVoxels = 110.0;
#endif
const int g_tries = 50;

// The sphere read by every try, and a second version of it that a rewrite puts in its place.
openvdb::FloatGrid::Ptr sphere(double radiusInVoxels)
{
	initializeOpenVDB();
	openvdb::FloatGrid::Ptr grid =
	    openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(float(radiusInVoxels * 0.1), openvdb::Vec3f(0.0f), 0.1f, 3.0f);
	grid->setName(g_gridName);
	return grid;
}

// Every leaf's origin, mask and values, and the tree's counts: equal for two grids only when
// they hold the same voxels.
uint64_t fingerprint(const openvdb::GridBase &grid)
{
	const openvdb::FloatTree &tree = static_cast<const openvdb::FloatGrid &>(grid).tree();
	uint64_t h = 1469598103934665603ull;
	const auto fold = [&h](uint64_t v)
	{
		h ^= v;
		h *= 1099511628211ull;
		h ^= h >> 29;
	};
	fold(tree.activeVoxelCount());
	fold(tree.leafCount());
	fold(tree.activeTileCount());
	for (auto leaf = tree.cbeginLeaf(); leaf; ++leaf)
	{
		const openvdb::Coord origin = leaf->origin();
		fold((uint64_t(uint32_t(origin.x())) << 32) ^ uint64_t(uint32_t(origin.y())) ^ (uint64_t(uint32_t(origin.z())) << 16));
		for (openvdb::Index i = 0; i < openvdb::FloatTree::LeafNodeType::NodeMaskType::WORD_COUNT; ++i)
		{
			fold(leaf->getValueMask().template getWord<uint64_t>(i));
		}
		const uint64_t *values = reinterpret_cast<const uint64_t *>(leaf->buffer().data());
		for (size_t i = 0; i < openvdb::FloatTree::LeafNodeType::SIZE / 2; ++i)
		{
			fold(values[i]);
		}
	}
	return h;
}

// Sets the file's times far back, so that any later write moves them: a change made within the
// same clock tick as the write that made the file would otherwise keep its times.
void ageFile(const std::string &fileName)
{
	const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
	if (::utimensat(AT_FDCWD, fileName.c_str(), times, 0) != 0)
	{
		throw std::runtime_error("cannot set the times of " + fileName);
	}
}

// How a first read ended, as one line: "grid <fingerprint>" or "exception <kind>: <what>".
std::string readOutcome(const OstrelVDB::VDBObject &object)
{
	try
	{
		const openvdb::GridBase::ConstPtr grid = object.findGrid(g_gridName);
		return grid ? "grid " + std::to_string(fingerprint(*grid)) : std::string("no grid");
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

// The original file's bytes and fingerprint, the rewrite's bytes, and how long a first read of
// the original takes here: written once, in a child, so that this process starts no thread of
// OpenVDB's before it forks the tries.
struct Sources
{
	std::string original;
	std::string rewrite;
	uint64_t fingerprint = 0;
	double readSeconds = 0.0;
};

const Sources &sources()
{
	static const Sources result = []
	{
		TemporaryDirectory directory;
		const std::string original = directory.file("original.vdb");
		const std::string rewrite = directory.file("rewrite.vdb");
		const ChildResult written = runInChild(
		    [&]
		    {
			    writeVDB(original, {sphere(g_radiusInVoxels)});
			    writeVDB(rewrite, {sphere(g_radiusInVoxels * 0.9)});
			    {
				    // The fingerprint as OpenVDB itself reads the file, without delayed loading.
				    openvdb::io::File file(original);
				    file.open(false);
				    reportLine("fingerprint " + std::to_string(fingerprint(*file.readGrid(g_gridName))));
			    }
			    std::vector<double> seconds;
			    for (int i = 0; i < 3; ++i)
			    {
				    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(original);
				    const auto start = std::chrono::steady_clock::now();
				    object->findGrid(g_gridName);
				    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
			    }
			    std::sort(seconds.begin(), seconds.end());
			    reportLine("seconds " + std::to_string(seconds[1]));
			    return 0;
		    },
		    120, size_t(4) << 30);
		Sources s;
		for (const std::string &line : written.lines)
		{
			std::istringstream in(line);
			std::string key;
			in >> key;
			if (key == "fingerprint")
			{
				in >> s.fingerprint;
			}
			else if (key == "seconds")
			{
				in >> s.readSeconds;
			}
		}
		if (written.exitCode != 0 || s.fingerprint == 0)
		{
			throw std::runtime_error("cannot write the test files: " + written.describe());
		}
		s.original = readBytes(original);
		s.rewrite = readBytes(rewrite);
		return s;
	}();
	return result;
}

void writeThrough(int fd, const char *data, size_t size)
{
	// In pieces, as a program writing a file does: the reader meets every stage of the change.
	const size_t piece = size_t(64) << 10;
	for (size_t done = 0; done < size; done += piece)
	{
		const size_t n = std::min(piece, size - done);
		if (::pwrite(fd, data + done, n, off_t(done)) != ssize_t(n))
		{
			throw std::runtime_error(std::string("cannot write: ") + std::strerror(errno));
		}
	}
}

struct Change
{
	const char *name;
	void (*apply)(const std::string &fileName);
};

const Change g_changes[] = {
    {"TruncatedToHalf", [](const std::string &f) { ::truncate(f.c_str(), off_t(sources().original.size() / 2)); }},
    {"TruncatedToZero", [](const std::string &f) { ::truncate(f.c_str(), 0); }},
    {"ZeroedInPlace",
     [](const std::string &f)
     {
	     const int fd = ::open(f.c_str(), O_WRONLY);
	     const std::string zeros(sources().original.size(), '\0');
	     writeThrough(fd, zeros.data(), zeros.size());
	     ::close(fd);
     }},
    {"RewrittenInPlace",
     [](const std::string &f)
     {
	     const int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC);
	     writeThrough(fd, sources().rewrite.data(), sources().rewrite.size());
	     ::close(fd);
     }},
    // A hard link changes the status-change time as a write does; the rewrite then keeps the size
    // (the smaller sphere's bytes over the start of the file's) and the modification time.
    {"LinkedThenRewrittenKeepingSizeAndTime",
     [](const std::string &f)
     {
	     ::link(f.c_str(), (f + ".link").c_str());
	     const int fd = ::open(f.c_str(), O_WRONLY);
	     writeThrough(fd, sources().rewrite.data(), std::min(sources().rewrite.size(), sources().original.size()));
	     ageFile(f);
	     ::close(fd);
     }},
};

void PrintTo(const Change &change, std::ostream *out)
{
	*out << change.name;
}

unsigned parallelJobs()
{
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	const int available = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
	// Each try reads on TBB's threads; a few at once leave them CPUs to run on.
	return static_cast<unsigned>(std::clamp(available / 4, 1, 4));
}

class ChangeDuringFirstReadTest : public ::testing::TestWithParam<Change>
{
  protected:
	TemporaryDirectory m_directory;
};

TEST_P(ChangeDuringFirstReadTest, EndsInTheGridAsWrittenOrInTheReport)
{
	const Change &change = GetParam();
	const Sources &s = sources();

	std::vector<std::function<int()>> tries;
	for (int i = 0; i < g_tries; ++i)
	{
		const std::string fileName = m_directory.file("try-" + std::to_string(i) + ".vdb");
		// From just before the read starts to a little after it would end, evenly.
		const double delay = s.readSeconds * 1.25 * double(i) / double(g_tries - 1);
		tries.push_back(
		    [&change, &s, fileName, delay]
		    {
			    writeBytes(fileName, s.original);
			    ageFile(fileName);
			    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
			    std::atomic<bool> started(false);
			    std::string outcome;
			    std::thread reader(
			        [&]
			        {
				        started = true;
				        outcome = readOutcome(*object);
			        });
			    while (!started)
			    {
			    }
			    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
			    change.apply(fileName);
			    reader.join();
			    reportLine(outcome);
			    // A second access gives the same grid, or reports the change again.
			    reportLine(readOutcome(*object));
			    return 0;
		    });
	}
	const std::vector<ChildResult> results = runInChildren(tries, 60, parallelJobs(), size_t(2) << 30);

	const std::string asWritten = "grid " + std::to_string(s.fingerprint);
	std::map<std::string, int> counts;
	for (size_t i = 0; i < results.size(); ++i)
	{
		const ChildResult &result = results[i];
		std::string outcome;
		if (result.crashed || result.timedOut || result.lines.size() != 2)
		{
			outcome = result.timedOut ? "timeout" : result.signal ? std::string("SIG") + sigabbrev_np(result.signal) : "crash";
			ADD_FAILURE() << "try " << i << ": " << result.describe();
		}
		else
		{
			const std::string &first = result.lines[0];
			const bool reported =
			    first.rfind("exception Ostrel::IOException: ", 0) == 0 && first.find(g_changedMessage) != std::string::npos;
			outcome = first == asWritten ? "the grid as written" : reported ? "reported as changed" : "other";
			EXPECT_TRUE(first == asWritten || reported) << "try " << i << ": " << first;
			// A grid handed out stays as read; a refused read is refused again.
			const std::string &second = result.lines[1];
			EXPECT_TRUE(second == first || (reported && second.find(g_changedMessage) != std::string::npos))
			    << "try " << i << ": then " << second;
		}
		++counts[outcome];
	}
	std::ostringstream summary;
	summary << change.name << ", " << g_tries << " tries over a read of " << int(s.readSeconds * 1e6) << " us:";
	for (const auto &[outcome, count] : counts)
	{
		summary << " " << count << " " << outcome << ";";
	}
	std::cout << "[changing file] " << summary.str() << std::endl;
	RecordProperty("outcomes", summary.str());
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeDuringFirstReadTest, ::testing::ValuesIn(g_changes),
                         [](const ::testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

// A read clipped to half the sphere, while the file changes: the half as OpenVDB clips the file as
// written, or the one report that the file changed; the object's grid stays to be read.
const openvdb::BBoxd g_halfBox(openvdb::Vec3d(-20.0), openvdb::Vec3d(0.05, 20.0, 20.0));

std::string clippedOutcome(const OstrelVDB::VDBObject &object)
{
	try
	{
		const openvdb::GridBase::ConstPtr grid = object.readGrid(g_gridName, g_halfBox);
		return grid ? "grid " + std::to_string(fingerprint(*grid)) : std::string("no grid");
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

class ChangeDuringClippedReadTest : public ::testing::TestWithParam<Change>
{
  protected:
	TemporaryDirectory m_directory;
};

TEST_P(ChangeDuringClippedReadTest, EndsInTheClippedGridAsWrittenOrInTheReport)
{
	const Change &change = GetParam();
	const Sources &s = sources();
	// OpenVDB's clip of the file as written, and how long our clipped read of it takes here.
	uint64_t expected = 0;
	double readSeconds = 0.0;
	{
		const std::string original = m_directory.file("original.vdb");
		writeBytes(original, s.original);
		const ChildResult reference = runInChild(
		    [&]
		    {
			    initializeOpenVDB();
			    openvdb::io::File file(original);
			    file.open(false);
			    reportLine(std::to_string(fingerprint(*file.readGrid(g_gridName, g_halfBox))));
			    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(original);
			    const auto start = std::chrono::steady_clock::now();
			    object->readGrid(g_gridName, g_halfBox);
			    reportLine(std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
			    return 0;
		    },
		    120, size_t(4) << 30);
		ASSERT_EQ(reference.lines.size(), 2u) << reference.describe();
		expected = std::stoull(reference.lines[0]);
		readSeconds = std::stod(reference.lines[1]);
	}

	std::vector<std::function<int()>> tries;
	for (int i = 0; i < g_tries; ++i)
	{
		const std::string fileName = m_directory.file("try-" + std::to_string(i) + ".vdb");
		// A first read in a fresh child starts slower than the warm one timed: delays over three times it.
		const double delay = readSeconds * 3.0 * double(i) / double(g_tries - 1);
		tries.push_back(
		    [&change, &s, fileName, delay]
		    {
			    writeBytes(fileName, s.original);
			    ageFile(fileName);
			    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
			    std::atomic<bool> started(false);
			    std::string outcome;
			    std::thread reader(
			        [&]
			        {
				        started = true;
				        outcome = clippedOutcome(*object);
			        });
			    while (!started)
			    {
			    }
			    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
			    change.apply(fileName);
			    reader.join();
			    reportLine(outcome);
			    // Nothing was kept of the read: the grid is still a descriptor.
			    reportLine("leaves " + std::to_string(object->descriptor(g_gridName)->baseTree().leafCount()));
			    return 0;
		    });
	}
	const std::vector<ChildResult> results = runInChildren(tries, 60, parallelJobs(), size_t(2) << 30);
	const std::string asWritten = "grid " + std::to_string(expected);
	std::map<std::string, int> counts;
	for (size_t i = 0; i < results.size(); ++i)
	{
		const ChildResult &result = results[i];
		std::string outcome;
		if (result.crashed || result.timedOut || result.lines.size() != 2)
		{
			outcome = "crash or timeout";
			ADD_FAILURE() << "try " << i << ": " << result.describe();
		}
		else
		{
			const std::string &first = result.lines[0];
			const bool reported =
			    first.rfind("exception Ostrel::IOException: ", 0) == 0 && first.find(g_changedMessage) != std::string::npos;
			outcome = first == asWritten ? "the clipped grid as written" : reported ? "reported as changed" : "other";
			EXPECT_TRUE(first == asWritten || reported) << "try " << i << ": " << first;
			EXPECT_EQ(result.lines[1], "leaves 0") << "try " << i;
		}
		++counts[outcome];
	}
	std::ostringstream summary;
	summary << change.name << ", " << g_tries << " tries over a clipped read of " << int(readSeconds * 1e6) << " us:";
	for (const auto &[outcome, count] : counts)
	{
		summary << " " << count << " " << outcome << ";";
	}
	std::cout << "[changing file, clipped read] " << summary.str() << std::endl;
	RecordProperty("outcomes", summary.str());
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeDuringClippedReadTest, ::testing::ValuesIn(g_changes),
                         [](const ::testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

// The file an object was built from, after its name was moved or the process changed directory
// and before its first read: the object reads the file it opened, and reports a change to it.
struct Move
{
	const char *name;
	// Given the folder and the name the object was opened by; may change the working directory.
	void (*apply)(const TemporaryDirectory &directory, const std::string &fileName);
	bool changesTheFile;
};

const Move g_moves[] = {
    {"RenamedOver",
     [](const TemporaryDirectory &d, const std::string &f)
     {
	     writeBytes(d.file("other.vdb"), sources().rewrite);
	     std::filesystem::rename(d.file("other.vdb"), f);
     },
     false},
    {"RenamedThenTruncated",
     [](const TemporaryDirectory &d, const std::string &f)
     {
	     std::filesystem::rename(f, d.file("moved.vdb"));
	     ::truncate(d.file("moved.vdb").c_str(), off_t(sources().original.size() / 2));
     },
     true},
    // The name, relative to the new directory, leads to another file.
    {"OpenedByARelativeNameThenChdir",
     [](const TemporaryDirectory &d, const std::string &f)
     {
	     std::filesystem::create_directory(d.file("elsewhere"));
	     writeBytes(d.file("elsewhere") + "/" + f, sources().rewrite);
	     std::filesystem::current_path(d.file("elsewhere"));
     },
     false},
    {"OpenedByARelativeNameThenChdirThenTruncated",
     [](const TemporaryDirectory &d, const std::string &f)
     {
	     std::filesystem::current_path(d.path().parent_path());
	     ::truncate((d.path() / f).c_str(), 0);
     },
     true},
};

void PrintTo(const Move &move, std::ostream *out)
{
	*out << move.name;
}

class MovedBeforeFirstReadTest : public ::testing::TestWithParam<Move>
{
  protected:
	TemporaryDirectory m_directory;
};

TEST_P(MovedBeforeFirstReadTest, ReadsTheFileItOpened)
{
	const Move &move = GetParam();
	const Sources &s = sources();
	const bool relative = std::string(move.name).find("Relative") != std::string::npos;
	const ChildResult result = runInChild(
	    [&]
	    {
		    const std::string fullName = m_directory.file("opened.vdb");
		    writeBytes(fullName, s.original);
		    ageFile(fullName);
		    if (relative)
		    {
			    std::filesystem::current_path(m_directory.path());
		    }
		    const std::string fileName = relative ? "opened.vdb" : fullName;
		    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		    move.apply(m_directory, fileName);
		    reportLine(readOutcome(*object));
		    return 0;
	    },
	    60, size_t(2) << 30);
	ASSERT_FALSE(result.crashed || result.timedOut) << result.describe();
	ASSERT_EQ(result.lines.size(), 1u) << result.describe();
	std::cout << "[changing file] " << move.name << ": " << result.lines[0].substr(0, 200) << std::endl;
	if (move.changesTheFile)
	{
		EXPECT_THAT(result.lines[0], ::testing::StartsWith("exception Ostrel::IOException: "));
		EXPECT_THAT(result.lines[0], ::testing::HasSubstr(g_changedMessage));
	}
	else
	{
		EXPECT_EQ(result.lines[0], "grid " + std::to_string(s.fingerprint));
	}
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedBeforeFirstReadTest, ::testing::ValuesIn(g_moves),
                         [](const ::testing::TestParamInfo<Move> &info) { return std::string(info.param.name); });

} // namespace
