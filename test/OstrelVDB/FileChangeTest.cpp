// What happens when the file under an open VDBObject changes: truncated, replaced by renaming
// another file over it, removed, or rewritten in place; before the grid is read, after it is
// handed out but before its voxels are touched, and after they were touched. Each case runs in
// a forked child, so that a SIGBUS from OpenVDB's mapping of the file would be observed and
// attributed. A grid handed out holds all its voxels: every change after the first access
// leaves it as read. Before it, replacing or removing the file changes nothing (the open file
// is still mapped as it was), and the other changes are reported by the first access.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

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

struct Change
{
	const char *name;
	void (*apply)(const std::string &fileName, const std::string &scratch);
};

const Change g_changes[] = {
    {"TruncatedToZero", [](const std::string &f, const std::string &) { ::truncate(f.c_str(), 0); }},
    {"TruncatedToHalf",
     [](const std::string &f, const std::string &) { ::truncate(f.c_str(), static_cast<off_t>(std::filesystem::file_size(f) / 2)); }},
    {"ReplacedByRename",
     [](const std::string &f, const std::string &scratch)
     {
	     writeBox(scratch, 2.0f);
	     std::filesystem::rename(scratch, f);
     }},
    {"Removed", [](const std::string &f, const std::string &) { std::filesystem::remove(f); }},
    {"RewrittenInPlaceSameLayout",
     [](const std::string &f, const std::string &scratch)
     {
	     writeBox(scratch, 2.0f);
	     overwrite(f, readBytes(scratch), false);
     }},
    {"RewrittenInPlaceKeepingSizeAndTime",
     [](const std::string &f, const std::string &scratch)
     {
	     struct stat before;
	     ::stat(f.c_str(), &before);
	     writeBox(scratch, 2.0f);
	     overwrite(f, readBytes(scratch), false);
	     const struct timespec times[2] = {before.st_atim, before.st_mtim};
	     ::utimensat(AT_FDCWD, f.c_str(), times, 0);
     }},
    {"RewrittenInPlaceSmaller",
     [](const std::string &f, const std::string &scratch)
     {
	     writeBox(scratch, 2.0f, openvdb::Coord(9));
	     overwrite(f, readBytes(scratch), true);
     }},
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

	const bool fileStillMapped = std::string(change.name) == "ReplacedByRename" || std::string(change.name) == "Removed";
	if (moment == Moment::BeforeRead && !fileStillMapped)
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
