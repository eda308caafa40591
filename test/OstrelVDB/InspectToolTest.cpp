// ostrelvdb-inspect run as a user runs it: its JSON read back, its errors and exit status.

// property_tree still includes the old boost/bind.hpp, which otherwise announces its deprecation.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VDBTestFiles.h"

using namespace OstrelVDBTest;
using boost::property_tree::ptree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{

struct ToolRun
{
	int status = -1;
	std::string out;
	std::string err;
};

std::string quoted(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
	{
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	}
	return q + "'";
}

class InspectToolTest : public ::testing::Test
{
  protected:
	ToolRun run(const std::string &arguments) const
	{
		const std::string errFile = m_directory.file("stderr.txt");
		const std::string command = quoted(OSTRELVDB_INSPECT) + " " + arguments + " 2>" + quoted(errFile);
		ToolRun r;
		if (FILE *pipe = ::popen(command.c_str(), "r"))
		{
			char buffer[4096];
			size_t n;
			while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
			{
				r.out.append(buffer, n);
			}
			const int status = ::pclose(pipe);
			r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		std::ifstream err(errFile);
		r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
		return r;
	}

	// Numbers are converted here rather than by ptree's stream translator, whose boost::optional
	// trips GCC 12's maybe-uninitialized warning under the sanitizers.
	static int64_t integer(const ptree &tree, const std::string &path) { return std::stoll(tree.get<std::string>(path)); }

	static ptree parse(const std::string &json)
	{
		ptree tree;
		std::istringstream in(json);
		boost::property_tree::read_json(in, tree);
		return tree;
	}

	TemporaryDirectory m_directory;
};

TEST_F(InspectToolTest, JsonReportsTheFileWithoutAndWithLoading)
{
	// A grid name that needs escaping in JSON.
	const std::string oddName = "odd \"name\"\\\n\t\x01";
	const std::string file = m_directory.file("cache.vdb");
	writeVDB(file, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(3), 1.0f),
	                makeBoxGrid(oddName, 0.25, openvdb::Coord(-2), openvdb::Coord(1), 2.0f)});

	const ToolRun plain = run("--json " + quoted(file));
	ASSERT_EQ(plain.status, 0) << plain.err;
	EXPECT_EQ(plain.err, "");
	const ptree report = parse(plain.out);
	const ptree &f = report.get_child("files").front().second;
	EXPECT_EQ(f.get<std::string>("file"), file);
	EXPECT_EQ(f.get<std::string>("object.type"), "OstrelVDB::VDBObject");
	EXPECT_TRUE(f.get<std::string>("object.unmodifiedFromFile") == "true");
	for (const auto &corner : {std::make_pair("bound.min", -0.625), std::make_pair("bound.max", 1.75)})
	{
		for (const auto &component : f.get_child(corner.first))
		{
			EXPECT_EQ(std::stod(component.second.data()), corner.second) << corner.first;
		}
	}

	std::set<std::string> paths;
	for (const auto &location : f.get_child("hierarchy"))
	{
		paths.insert(location.second.get<std::string>("path"));
	}
	EXPECT_THAT(paths, ElementsAre("/", "/vdb"));

	std::set<std::string> names;
	for (const auto &grid : f.get_child("grids"))
	{
		const ptree &g = grid.second;
		names.insert(g.get<std::string>("name"));
		EXPECT_EQ(g.get<std::string>("valueType"), "float");
		EXPECT_EQ(integer(g, "activeVoxelCount"), 64);
		EXPECT_FALSE(g.get_child_optional("loadedActiveVoxelCount")) << "nothing is read without --load";
		EXPECT_EQ(integer(g, "metadata.file_voxel_count"), 64);
	}
	EXPECT_EQ(names, (std::set<std::string>{"density", oddName}));

	const ToolRun loaded = run("--json --load " + quoted(file));
	ASSERT_EQ(loaded.status, 0) << loaded.err;
	const ptree loadedReport = parse(loaded.out);
	const ptree &l = loadedReport.get_child("files").front().second;
	for (const auto &grid : l.get_child("grids"))
	{
		EXPECT_EQ(integer(grid.second, "loadedActiveVoxelCount"), 64);
	}
	EXPECT_GT(integer(l, "object.memoryUsageLoaded"), integer(l, "object.memoryUsage"));
	EXPECT_EQ(l.get<std::string>("object.hash"), f.get<std::string>("object.hash")) << "reading changes no content";
}

TEST_F(InspectToolTest, WithoutAFileInspectsASampleAndRemovesIt)
{
	const ToolRun r = run("");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("grid \"surface\""));
	EXPECT_THAT(r.out, HasSubstr("grid \"density\""));
	EXPECT_THAT(r.out, HasSubstr("\"fog volume\""));
	EXPECT_THAT(r.out, HasSubstr("\"level set\""));

	const std::string marker = "== ";
	const size_t start = r.out.find(marker);
	ASSERT_NE(start, std::string::npos);
	const std::string sample = r.out.substr(start + marker.size(), r.out.find("  (sample)", start) - start - marker.size());
	EXPECT_THAT(sample, HasSubstr("sample.vdb"));
	EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sample).parent_path())) << sample;
}

TEST_F(InspectToolTest, BadFilesGiveOneLineEachAndAFailingStatus)
{
	const std::string good = m_directory.file("good.vdb");
	writeVDB(good, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)});
	const std::string text = m_directory.file("text.vdb");
	writeText(text, "not a volume\n");
	const std::string other = m_directory.file("volume.txt");
	writeText(other, "not a volume\n");
	const std::string missing = m_directory.file("missing.vdb");

	const ToolRun r = run(quoted(missing) + " " + quoted(text) + " " + quoted(other) + " " + quoted(good));
	EXPECT_EQ(r.status, 1);
	std::istringstream lines(r.err);
	std::string line;
	std::vector<std::string> errors;
	while (std::getline(lines, line))
	{
		errors.push_back(line);
	}
	ASSERT_EQ(errors.size(), 3u) << r.err;
	EXPECT_THAT(errors[0], HasSubstr(missing));
	EXPECT_THAT(errors[1], HasSubstr(text));
	EXPECT_THAT(errors[2], HasSubstr(other));
	EXPECT_THAT(r.out, HasSubstr("== " + good)) << "the good file is still reported";
	EXPECT_THAT(r.out, Not(HasSubstr("== " + missing)));

	const ToolRun json = run("--json " + quoted(missing));
	EXPECT_EQ(json.status, 1);
	EXPECT_THAT(parse(json.out).get_child("files").front().second.get<std::string>("error"), HasSubstr("no such file"));
}

TEST_F(InspectToolTest, CommandLineAndPluginProblemsExitWithTwo)
{
	EXPECT_EQ(run("--no-such-option").status, 2);
	const ToolRun help = run("--help");
	EXPECT_EQ(help.status, 0);
	EXPECT_THAT(help.out, HasSubstr("usage: ostrelvdb-inspect"));

	// Given a missing file, the tool exits with 1 once the plug-in is loaded, with 2 before.
	const std::string missing = m_directory.file("missing.vdb");
	const auto withPlugin = [&](const std::string &plugin)
	{
		const std::string command =
		    "OSTRELVDB_PLUGIN_PATH=" + quoted(plugin) + " " + quoted(OSTRELVDB_INSPECT) + " " + quoted(missing) + " >/dev/null 2>&1";
		const int status = std::system(command.c_str());
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	};
	EXPECT_EQ(withPlugin(m_directory.file("libNothing.so")), 2);
	// A copy of the plug-in would register its types a second time.
	const std::string copy = m_directory.file("libOstrelVDBCopy.so");
	std::filesystem::copy_file(OSTRELVDB_PLUGIN_FILE, copy);
	EXPECT_EQ(withPlugin(copy), 2);
	// The plug-in itself, by another of its names.
	EXPECT_EQ(withPlugin(OSTRELVDB_PLUGIN_LINK), 1);
}

} // namespace
