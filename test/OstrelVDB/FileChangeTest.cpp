// What happens when the file under an open VDBObject changes: truncated, replaced by renaming
// another file over it, removed, rewritten in place (also after a hard link changed its link
// count), or only its status changed (mode, owner, name, links, extended attributes, access
// time); before the grid is read, after it is handed out but before its voxels are touched, and
// after they were touched. Each case runs in
// a forked child, so that a SIGBUS from OpenVDB's mapping of the file would be observed and
// attributed. A grid handed out holds all its voxels: every change after the first access
// leaves it as read. Before it, replacing or removing the file changes nothing (the open file
// is still mapped as it was), and the other changes are reported by the first access.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/openvdb.h>

#include "ChildProcess.h"
#include "OstrelVDB/VDBObject.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;

namespace
{

const openvdb::Coord g_boxMax(39, 39, 39); // 40^3 voxels over 125 leaves
const double g_voxelCount = 40.0 * 40.0 * 40.0;

// The file the object is built from holds 1 in every voxel; its replacement 2.
void writeBox(const std::string &fileName, float value, const openvdb::Coord &max = g_boxMax)
{
	openvdb::io::File file(fileName);
	// Uncompressed, so that a replacement with other values has the very same layout and size.
	file.setCompression(openvdb::io::COMPRESS_NONE);
	file.write({makeBoxGrid("density", 0.5, openvdb::Coord(0), max, value)});
	file.close();
}

std::string readBytes(const std::string &fileName)
{
	std::ifstream in(fileName, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites the file's bytes through a new descriptor, as a program rewriting it in place would.
void overwrite(const std::string &fileName, const std::string &bytes, bool truncate)
{
	const int fd = ::open(fileName.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
	if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
	{
		throw std::runtime_error("cannot rewrite " + fileName);
	}
}

// The sum of all active values: touches, and so loads, every voxel buffer.
double voxelSum(const openvdb::GridBase &grid)
{
	double sum = 0.0;
	const openvdb::FloatGrid &floatGrid = static_cast<const openvdb::FloatGrid &>(grid);
	for (auto it = floatGrid.cbeginValueOn(); it; ++it)
	{
		sum += double(*it);
	}
	return sum;
}

// Writes the other file's bytes over the file's, then sets its modification time back: size and
// time say nothing of the change.
void rewriteKeepingSizeAndTime(const std::string &fileName, const std::string &scratch)
{
	struct stat before;
	::stat(fileName.c_str(), &before);
	writeBox(scratch, 2.0f);
	overwrite(fileName, readBytes(scratch), false);
	const struct timespec times[2] = {before.st_atim, before.st_mtim};
	::utimensat(AT_FDCWD, fileName.c_str(), times, 0);
}

void check(bool done, const std::string &what)
{
	if (!done)
	{
		throw std::runtime_error("cannot " + what + ": " + std::strerror(errno));
	}
}

struct Change
{
	const char *name;
	void (*apply)(const std::string &fileName, const std::string &scratch);
	// False when only the file's status changes, or its name leads elsewhere: the open file holds
	// what it held.
	bool changesContents;
};

const Change g_changes[] = {
    {"TruncatedToZero", [](const std::string &f, const std::string &) { ::truncate(f.c_str(), 0); }, true},
    {"TruncatedToHalf",
     [](const std::string &f, const std::string &) { ::truncate(f.c_str(), static_cast<off_t>(std::filesystem::file_size(f) / 2)); }, true},
    {"ReplacedByRename",
     [](const std::string &f, const std::string &scratch)
     {
	     writeBox(scratch, 2.0f);
	     std::filesystem::rename(scratch, f);
     },
     false},
    {"Removed", [](const std::string &f, const std::string &) { std::filesystem::remove(f); }, false},
    {"RewrittenInPlaceSameLayout",
     [](const std::string &f, const std::string &scratch)
     {
	     writeBox(scratch, 2.0f);
	     overwrite(f, readBytes(scratch), false);
     },
     true},
    {"RewrittenInPlaceKeepingSizeAndTime", rewriteKeepingSizeAndTime, true},
    // A link changes the status-change time as a write does, and must not hide the write.
    {"LinkedThenRewrittenKeepingSizeAndTime",
     [](const std::string &f, const std::string &scratch)
     {
	     check(::link(f.c_str(), (f + ".link").c_str()) == 0, "link");
	     rewriteKeepingSizeAndTime(f, scratch);
     },
     true},
    {"LinkedThenUnlinkedThenRewrittenKeepingSizeAndTime",
     [](const std::string &f, const std::string &scratch)
     {
	     check(::link(f.c_str(), (f + ".link").c_str()) == 0, "link");
	     rewriteKeepingSizeAndTime(f + ".link", scratch);
	     check(::unlink(f.c_str()) == 0, "unlink");
     },
     true},
    {"RewrittenInPlaceSmaller",
     [](const std::string &f, const std::string &scratch)
     {
	     writeBox(scratch, 2.0f, openvdb::Coord(9));
	     overwrite(f, readBytes(scratch), true);
     },
     true},
    // What publishing a cache does to it: nothing of its contents.
    {"MadeReadOnly", [](const std::string &f, const std::string &) { check(::chmod(f.c_str(), 0444) == 0, "chmod"); }, false},
    {"OwnerSetAgain", [](const std::string &f, const std::string &) { check(::chown(f.c_str(), ::getuid(), ::getgid()) == 0, "chown"); },
     false},
    {"RenamedWithinItsFolder", [](const std::string &f, const std::string &) { std::filesystem::rename(f, f + ".published"); }, false},
    {"Linked", [](const std::string &f, const std::string &) { check(::link(f.c_str(), (f + ".link").c_str()) == 0, "link"); }, false},
    {"ExtendedAttributeSet",
     [](const std::string &f, const std::string &)
     {
	     // Where user attributes are not supported, a link changes the same status time.
	     if (::setxattr(f.c_str(), "user.published", "1", 1, 0) != 0)
	     {
		     check(errno == ENOTSUP && ::link(f.c_str(), (f + ".link").c_str()) == 0, "set an attribute");
	     }
     },
     false},
    {"AccessTimeSet",
     [](const std::string &f, const std::string &)
     {
	     const struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
	     check(::utimensat(AT_FDCWD, f.c_str(), times, 0) == 0, "set the access time");
     },
     false},
};

enum class Moment
{
	BeforeRead,
	AfterReadBeforeTouch,
	AfterTouch,
};

const char *momentName(Moment moment)
{
	switch (moment)
	{
	case Moment::BeforeRead:
		return "BeforeRead";
	case Moment::AfterReadBeforeTouch:
		return "AfterReadBeforeTouch";
	case Moment::AfterTouch:
		return "AfterTouch";
	}
	return "";
}

void PrintTo(const Change &change, std::ostream *out)
{
	*out << change.name;
}

void PrintTo(Moment moment, std::ostream *out)
{
	*out << momentName(moment);
}

class FileChangeTest : public ::testing::TestWithParam<std::tuple<Change, Moment>>
{
  protected:
	TemporaryDirectory m_directory;
};

TEST_P(FileChangeTest, ObjectSurvivesOrReports)
{
	const Change &change = std::get<0>(GetParam());
	const Moment moment = std::get<1>(GetParam());
	const std::string fileName = m_directory.file("changing.vdb");
	const std::string scratch = m_directory.file("scratch.vdb");

	// All OpenVDB work in the child: the parent stays free of TBB's threads for the next fork.
	const ChildResult result = runInChild(
	    [&]
	    {
		    initializeOpenVDB();
		    writeBox(fileName, 1.0f);
		    const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		    const OstrelVDB::VDBObject &constObject = *object;
		    openvdb::GridBase::ConstPtr grid;
		    try
		    {
			    if (moment != Moment::BeforeRead)
			    {
				    grid = constObject.findGrid("density");
			    }
			    if (moment == Moment::AfterTouch)
			    {
				    voxelSum(*grid);
			    }
			    // Past the clock tick of the write: a change of status then moves its times.
			    std::this_thread::sleep_for(std::chrono::milliseconds(20));
			    change.apply(fileName, scratch);
			    if (!grid)
			    {
				    grid = constObject.findGrid("density");
			    }
			    std::ostringstream sum;
			    sum << "sum " << voxelSum(*grid);
			    reportLine(sum.str());
			    reportLine("hash " + object->copy()->hash().toString());
		    }
		    catch (const std::exception &e)
		    {
			    reportLine(std::string("exception ") + e.what());
		    }
		    return 0;
	    },
	    60, size_t(8) << 30);

	std::string outcome;
	if (result.crashed || result.timedOut)
	{
		outcome = result.describe();
	}
	else
	{
		for (const std::string &line : result.lines)
		{
			if (line.rfind("sum ", 0) == 0)
			{
				const double sum = std::stod(line.substr(4));
				outcome = sum == g_voxelCount         ? "the values as read"
				          : sum == 2.0 * g_voxelCount ? "the new file's values"
				                                      : "other values: sum " + line.substr(4);
			}
			else if (line.rfind("exception ", 0) == 0)
			{
				outcome = line;
			}
		}
	}
	std::cout << "[file change] " << change.name << ", " << momentName(moment) << ": " << outcome << std::endl;
	RecordProperty("outcome", outcome);

	if (moment == Moment::BeforeRead && change.changesContents)
	{
		EXPECT_THAT(outcome, ::testing::HasSubstr("has changed since it was opened; reopen the file"));
	}
	else
	{
		EXPECT_EQ(outcome, "the values as read");
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, FileChangeTest,
                         ::testing::Combine(::testing::ValuesIn(g_changes),
                                            ::testing::Values(Moment::BeforeRead, Moment::AfterReadBeforeTouch, Moment::AfterTouch)),
                         [](const ::testing::TestParamInfo<std::tuple<Change, Moment>> &info)
                         { return std::string(std::get<0>(info.param).name) + momentName(std::get<1>(info.param)); });

} // namespace
