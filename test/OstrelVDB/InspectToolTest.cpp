// ostrelvdb-inspect run as a user runs it: its JSON read back, its errors and exit status.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <png.h>

#include <openvdb/io/File.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FileLayout.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{

// What one run of the tool left behind. A status of -1 stands for a run that gave no exit status,
// so it cannot be taken for the 0, 1 or 2 that the tests compare with.
struct ToolRun
{
	int status = -1;
	std::string out;
	std::string err;
};

// Makes one shell argument of any text. Inside single quotes the shell expands nothing, but a
// single quote cannot be escaped there either: it closes the quoting, is written as an escaped
// quote, and opens the quoting again, so it's becomes 'it'\''s'. An empty string becomes '', which
// still counts as an argument.
std::string quoted(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
	{
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	}
	return q + "'";
}

// Fixture for running the built tool through the shell and reading back what it printed. The tests
// share no files: input files, captured stderr and pictures all go under the fixture's own
// directory.
class InspectToolTest : public ::testing::Test
{
  protected:
	// The arguments reach the shell as they stand, so several can be passed in one string and the
	// caller must quote each path. Stdout comes through the pipe and stderr goes to a file, which
	// keeps the two apart and leaves a single pipe to drain. Each run overwrites stderr.txt, so
	// the result holds a copy of its text.
	ToolRun run(const std::string &arguments) const
	{
		const std::string errFile = m_directory.file("stderr.txt");
		const std::string command = quoted(OSTRELVDB_INSPECT) + " " + arguments + " 2>" + quoted(errFile);
		ToolRun r;
		if (FILE *pipe = ::popen(command.c_str(), "r"))
		{
			char buffer[4096];
			size_t n;
			// Drained to the end before pclose, because a tool with more output than the pipe
			// holds would otherwise block or be cut off. Appending by count keeps NUL bytes and
			// needs no terminator in the buffer.
			while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
			{
				r.out.append(buffer, n);
			}
			const int status = ::pclose(pipe);
			// pclose returns a wait status and not the exit code: an exit with 2 has to be taken
			// out of it with WEXITSTATUS. A shell ended by a signal, or a failing pclose, gives
			// -1.
			r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		// Opened after pclose has waited for the command, so the file is complete. If it cannot be
		// opened, err stays empty.
		std::ifstream err(errFile);
		r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
		return r;
	}

	// Throws unless the whole text is one JSON document, so a stray line on stdout in JSON mode
	// fails the test that parses it.
	static Json parse(const std::string &json) { return Json::parse(json); }

	/// The report of the file's grid of that name.
	static const Json &grid(const Json &file, const std::string &name)
	{
		// Returns a reference into the report passed in, so the caller has to keep that document
		// in a variable for as long as the grid is used. The first grid of the name wins.
		for (const Json &g : file.at("grids"))
		{
			if (g.at("name") == name)
			{
				return g;
			}
		}
		// Throwing fails the test with the name that was looked for, and spares the callers a
		// check for null.
		throw std::runtime_error("no grid \"" + name + "\" in the report");
	}

	TemporaryDirectory m_directory;
};

// Inspects one file twice, first from what the file records about its grids and then with the
// trees read. The values common to both runs must agree, and the loaded ones may appear in the
// second alone.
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
	// Held in a variable because f below refers into it. The ASSERT above stops the test before an
	// output that is not a report gets parsed.
	const Json report = parse(plain.out);
	const Json &f = report.at("files").at(0);
	EXPECT_EQ(f.at("file"), file);
	EXPECT_EQ(f.at("object").at("type"), "OstrelVDB::VDBObject");
	EXPECT_EQ(f.at("object").at("unmodifiedFromFile"), true);
	EXPECT_EQ(f.at("bound").at("empty"), false);
	// World bounds run to the outer faces of the voxels, half a voxel beyond their centres. The
	// odd grid gives the minimum, (-2 - 0.5) * 0.25 = -0.625, and density the maximum, (3 + 0.5) *
	// 0.5 = 1.75.
	EXPECT_EQ(f.at("bound").at("min"), Json::array({-0.625, -0.625, -0.625}));
	EXPECT_EQ(f.at("bound").at("max"), Json::array({1.75, 1.75, 1.75}));

	// Collected in a set so that the order of the report does not matter; the set's own sorting
	// puts "/" before "/vdb" for ElementsAre.
	std::set<std::string> paths;
	for (const Json &location : f.at("hierarchy"))
	{
		paths.insert(location.at("path").get<std::string>());
	}
	EXPECT_THAT(paths, ElementsAre("/", "/vdb"));

	std::set<std::string> names;
	for (const Json &g : f.at("grids"))
	{
		// The name has been through the tool's escaping and the parser's unescaping, so finding
		// oddName in the set below shows that quote, backslash, newline, tab and control character
		// all survive.
		names.insert(g.at("name").get<std::string>());
		EXPECT_EQ(g.at("valueType"), "float");
		// Both boxes are 4 voxels on a side, so either grid has 4 * 4 * 4 = 64, here taken from
		// the file's records and below counted in the loaded tree.
		EXPECT_EQ(g.at("activeVoxelCount"), 64);
		EXPECT_EQ(g.at("indexBox").at("empty"), false);
		EXPECT_FALSE(g.contains("loadedActiveVoxelCount")) << "nothing is read without --load";
		EXPECT_EQ(g.at("metadata").at("file_voxel_count"), 64);
	}
	EXPECT_EQ(names, (std::set<std::string>{"density", oddName}));
	EXPECT_EQ(grid(f, "density").at("indexBox").at("max"), Json::array({3, 3, 3}));

	const ToolRun loaded = run("--json --load " + quoted(file));
	ASSERT_EQ(loaded.status, 0) << loaded.err;
	const Json loadedReport = parse(loaded.out);
	const Json &l = loadedReport.at("files").at(0);
	for (const Json &g : l.at("grids"))
	{
		EXPECT_EQ(g.at("loadedActiveVoxelCount"), 64);
		EXPECT_FALSE(g.contains("loadError"));
	}
	// Reading the trees adds their nodes and values to what the object holds, so the two figures
	// must differ in this direction.
	EXPECT_GT(l.at("object").at("memoryUsageLoaded"), l.at("object").at("memoryUsage"));
	// The hashes come from two separate processes, so this also needs the hash to be the same from
	// one run to the next.
	EXPECT_EQ(l.at("object").at("hash"), f.at("object").at("hash")) << "reading changes no content";
}

// OpenVDB represents an empty index box by a minimum at the largest integer and a maximum at the
// smallest. The report has to turn that into the word empty, in the recorded box, the loaded box
// and the world bound alike.
TEST_F(InspectToolTest, AnEmptyGridsBoxIsEmptyNotHuge)
{
	const std::string file = m_directory.file("empty.vdb");
	writeVDB(file, {makeEmptyGrid("nothing")});

	const ToolRun text = run("--load " + quoted(file));
	ASSERT_EQ(text.status, 0) << text.err;
	EXPECT_THAT(text.out, HasSubstr("index box       empty (recorded)"));
	EXPECT_THAT(text.out, HasSubstr("empty (loaded)"));
	EXPECT_THAT(text.out, HasSubstr("bound           empty"));
	// Those limits are about 2.1e+09 in size, so this text would show up if they were printed as
	// numbers or carried through the transform.
	EXPECT_THAT(text.out, Not(HasSubstr("e+09")));

	const Json json = parse(run("--json --load " + quoted(file)).out);
	const Json &f = json.at("files").at(0);
	// Compared as a whole object: a min or max beside the empty flag would fail, which a look at
	// the flag alone would miss.
	EXPECT_EQ(f.at("bound"), Json({{"empty", true}}));
	EXPECT_EQ(grid(f, "nothing").at("indexBox"), Json({{"empty", true}}));
	EXPECT_EQ(grid(f, "nothing").at("loadedIndexBox"), Json({{"empty", true}}));
	EXPECT_EQ(grid(f, "nothing").at("activeVoxelCount"), 0);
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
	// Cuts the path out of the heading "== PATH  (sample)". The length is the position of the
	// suffix less the start and the marker: with the heading at 0 and the suffix at 40, the path
	// begins at 3 and is 37 characters long.
	const std::string sample = r.out.substr(start + marker.size(), r.out.find("  (sample)", start) - start - marker.size());
	EXPECT_THAT(sample, HasSubstr("sample.vdb"));
	// Looks for the sample's folder rather than the file, so an empty folder left behind fails
	// too. The tool has ended by now, so its clean-up is over.
	EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sample).parent_path())) << sample;
}

// Three ways for a file to fail: it does not exist, it has the right extension but other contents,
// or it has another extension. The good file comes last, so its report shows that the failures
// before it did not end the run.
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
	// ASSERT, because the three lines are indexed below. They are expected in the order of the
	// arguments.
	ASSERT_EQ(errors.size(), 3u) << r.err;
	EXPECT_THAT(errors[0], HasSubstr(missing));
	EXPECT_THAT(errors[1], HasSubstr(text));
	EXPECT_THAT(errors[2], HasSubstr(other));
	EXPECT_THAT(r.out, HasSubstr("== " + good)) << "the good file is still reported";
	EXPECT_THAT(r.out, Not(HasSubstr("== " + missing)));

	const ToolRun json = run("--json " + quoted(missing));
	EXPECT_EQ(json.status, 1);
	// In JSON mode the failure is also an entry of the report, so stdout is still a document a
	// program can parse although the status is 1.
	EXPECT_THAT(parse(json.out).at("files").at(0).at("error").get<std::string>(), HasSubstr("no such file"));
}

/// The file's first bytes: a PNG starts with its eight-byte signature.
std::string fileStart(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::string start(8, '\0');
	in.read(start.data(), 8);
	// Cut to the number of bytes really read: a missing file gives an empty string and a short one
	// a short string, so neither can match the signature through the padding.
	return start.substr(0, static_cast<size_t>(in.gcount()));
}

// There is no NUL among the eight bytes, so building the string from the literal keeps all of
// them.
const std::string g_pngSignature = "\x89PNG\r\n\x1a\n";

TEST_F(InspectToolTest, PreviewsAreWrittenUnderSafeUniqueNamesAndReportedOnTheirGrids)
{
	// "a/b" and "a_b" make the same safe name; ".hidden" would be a hidden file.
	const std::string file = m_directory.file("cache.vdb");
	// The last name holds a space, a control byte and a two-byte UTF-8 letter. The safe name
	// replaces byte by byte, hence the four underscores in odd____.
	writeVDB(file, {makeBoxGrid("a/b", 1.0, openvdb::Coord(0), openvdb::Coord(3), 1.0f),
	                makeBoxGrid("a_b", 1.0, openvdb::Coord(0), openvdb::Coord(3), 2.0f),
	                makeBoxGrid(".hidden", 1.0, openvdb::Coord(0), openvdb::Coord(3), 3.0f),
	                makeBoxGrid("odd \x01\xc3\xa9", 1.0, openvdb::Coord(0), openvdb::Coord(3), 4.0f)});
	// Neither out nor new exists yet, so the tool has to create both levels.
	const std::string folder = m_directory.file("out/new");
	const std::vector<std::pair<std::string, std::string>> expected = {
	    {".hidden", "cache._hidden.png"}, {"a/b", "cache.a_b.png"}, {"a_b", "cache.a_b-2.png"}, {"odd \x01\xc3\xa9", "cache.odd____.png"}};

	// Of the two names that collide, a/b takes cache.a_b.png and a_b gets the -2. The suffix
	// counts grids within this run, and the second run below shows that files already in the
	// folder do not raise it.
	const ToolRun text = run("--preview " + quoted(folder) + " " + quoted(file));
	ASSERT_EQ(text.status, 0) << text.err;
	EXPECT_EQ(text.err, "");
	for (const auto &[name, fileName] : expected)
	{
		const std::string path = folder + "/" + fileName;
		EXPECT_EQ(fileStart(path), g_pngSignature) << path;
		// The text report writes a grid's name as a JSON string, so the same dump gives the text
		// to look for. With ASCII not enforced the UTF-8 letter stays as it is, while the control
		// byte becomes an escape. The newline at the end keeps a longer name from matching.
		const size_t at = text.out.find("grid " + Json(name).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
		ASSERT_NE(at, std::string::npos) << name;
		// The search for the preview line is held to this grid's section. For the last grid next
		// is npos, and the length then exceeds what is left, so substr takes everything to the
		// end.
		const size_t next = text.out.find("\ngrid ", at + 1);
		EXPECT_THAT(text.out.substr(at, next - at), HasSubstr("\n  preview         " + path + "\n")) << name;
	}
	EXPECT_THAT(text.out, Not(HasSubstr("(loaded)"))) << "a preview adds its line only";

	// Again into the same folder, as JSON: the same names, the files replaced.
	const ToolRun json = run("--json --preview " + quoted(folder) + " --preview-size 16 " + quoted(file));
	ASSERT_EQ(json.status, 0) << json.err;
	const Json f = parse(json.out).at("files").at(0);
	for (const auto &[name, fileName] : expected)
	{
		EXPECT_EQ(grid(f, name).at("preview"), folder + "/" + fileName);
		// Making a picture needs the grid's values, yet the counts of a loaded grid are reported
		// for --load alone.
		EXPECT_FALSE(grid(f, name).contains("loadedActiveVoxelCount"));
	}
	size_t files = 0;
	for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
	{
		++files;
	}
	// One file per grid after two runs: the second replaced the pictures of the first and left no
	// other file beside them.
	EXPECT_EQ(files, expected.size());
	EXPECT_FALSE(parse(run("--json " + quoted(file)).out).at("files").at(0).at("grids").at(0).contains("preview"));
}

TEST_F(InspectToolTest, PreviewProblemsOnTheCommandLine)
{
	const std::string file = m_directory.file("cache.vdb");
	writeVDB(file, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)});
	const std::string folder = quoted(m_directory.file("out"));
	// In turn: an option without its value, a size below and a size above the accepted range, a
	// number with something after it, and a size with no preview to apply it to. The folder is
	// already quoted, so it is joined in as it is.
	for (const std::string &arguments :
	     {std::string("--preview"), "--preview-size 0 --preview " + folder + " " + quoted(file),
	      "--preview " + folder + " --preview-size 2049 " + quoted(file), "--preview " + folder + " --preview-size 12px " + quoted(file),
	      "--preview-size 64 " + quoted(file)})
	{
		EXPECT_EQ(run(arguments).status, 2) << arguments;
	}
	// Checked once for all the cases, since they name the same folder: the whole command line has
	// to be judged before the folder is made.
	EXPECT_FALSE(std::filesystem::exists(m_directory.file("out"))) << "nothing is written for a bad command line";
	// A folder that cannot be made: a file stands in its way.
	const ToolRun blocked = run("--preview " + quoted(file) + " " + quoted(file));
	// Status 1 and not 2: the command line itself is well formed, and it is the disk that refuses.
	EXPECT_EQ(blocked.status, 1);
	EXPECT_THAT(blocked.err, HasSubstr("cannot create the preview folder " + file));
}

// Status 2 is kept for a command line the tool cannot follow, so a script can tell it from the 1
// of a file that fails. Help that was asked for is a success and goes to stdout.
TEST_F(InspectToolTest, CommandLineProblemsExitWithTwo)
{
	EXPECT_EQ(run("--no-such-option").status, 2);
	const ToolRun help = run("--help");
	EXPECT_EQ(help.status, 0);
	EXPECT_THAT(help.out, HasSubstr("usage: ostrelvdb-inspect"));
}

// Damaged files, each run of the tool in a forked child under the usual limits.
class InspectDamagedFileTest : public InspectToolTest
{
  protected:
	/// The tool's run on the file in a child; a crash or hang of the child fails the test.
	/// openvdbLeaks: OpenVDB 10 leaks the node whose topology read throws (RootNode::readTopology
	/// allocates it before reading it), so under LeakSanitizer the leak is reported on stderr but
	/// does not decide the exit status; BadFileTest attributes the leaks of damaged files.
	ToolRun runInChild(const std::string &arguments, bool openvdbLeaks = false)
	{
		// The child is a process of its own, so what it sets in memory does not reach the test.
		// Its output comes back through two files, this one and the stderr.txt that run writes,
		// and its status through the exit code.
		const std::string outFile = m_directory.file("stdout.txt");
		ToolRun r;
		// The qualification is needed: inside this member the plain name finds the member itself,
		// which hides the function of the namespace.
		const ChildResult child = OstrelVDBTest::runInChild(
		    [&]
		    {
			    // Set in the child, so the test's own environment stays as it was, and inherited
			    // by the tool that run starts. The option goes at the end because a later option
			    // overrides an earlier one; with the variable unset the value is ":exitcode=0".
			    if (openvdbLeaks)
			    {
				    const char *options = std::getenv("LSAN_OPTIONS");
				    ::setenv("LSAN_OPTIONS", (std::string(options ? options : "") + ":exitcode=0").c_str(), 1);
			    }
			    const ToolRun inChild = run(arguments);
			    // The stream is a temporary, closed and flushed at the end of this statement, so
			    // the file is complete before the child ends.
			    std::ofstream(outFile) << inChild.out;
			    return inChild.status;
		    },
		    120);
		// EXPECT, because ASSERT can only stand in a function returning void. The output is read
		// even after a crash, so the caller's messages can show how far the tool came.
		EXPECT_FALSE(child.crashed || child.timedOut) << child.describe();
		r.status = child.exitCode;
		std::ifstream out(outFile), err(m_directory.file("stderr.txt"));
		r.out.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
		r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
		return r;
	}

	/// A file with grids "good" and "bad" whose "bad" topology, read only with the grid, is
	/// damaged: the descriptors still read, the grid itself does not.
	std::string fileWithOneBadGrid()
	{
		const auto grid = [](const std::string &name)
		{
			// Active voxels of each grid: the box from 0 to 20 has 21 on a side, 21 * 21 * 21 =
			// 9261, and the single one at (30, 30, 30) lies outside it, which makes 9262.
			openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create();
			g->setName(name);
			g->fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(20)), 1.0f, true);
			g->tree().setValueOn(openvdb::Coord(30), 2.0f);
			return g;
		};
		const std::string file = m_directory.file("one-bad-grid.vdb");
		writeVDB(file, {grid("good"), grid("bad")});
		// The positions are taken from the intact file, before a byte is changed.
		const FileLayout layout = LayoutReader().read(file);
		std::string bytes = readBytes(file);
		// Amid the compressed node masks: the decompressed size no longer matches.
		const GridLayout &bad = layout.grids.at(1);
		// Halfway between the start of the grid's data and the start of its value blocks: with
		// these at 1000 and 1600 the damage begins at 1300.
		const int64_t at = bad.gridPos + (bad.blockPos - bad.gridPos) / 2;
		// Four bytes for four: the file keeps its length and the offsets stored in it still lead
		// to the right places, so the other grid is unaffected.
		bytes.replace(static_cast<size_t>(at), 4, "\xff\xff\xff\x7f");
		writeBytes(file, bytes);
		return file;
	}
};

// One bad grid must cost the report that grid's loaded values and nothing else: the file's
// heading, hierarchy, bound and other grid still appear, while the status tells that something
// failed.
TEST_F(InspectDamagedFileTest, AnUnreadableGridIsReportedOnThatGrid)
{
	const std::string file = fileWithOneBadGrid();

	const ToolRun text = runInChild("--load " + quoted(file), true);
	EXPECT_EQ(text.status, 1);
	EXPECT_THAT(text.out, HasSubstr("== " + file));
	EXPECT_THAT(text.out, HasSubstr("/vdb          VDBScene, object OstrelVDB::VDBObject"));
	// The excerpt from bad up to good holds the bad grid's section alone because the report lists
	// bad first, although good was written first.
	const size_t bad = text.out.find("grid \"bad\""), good = text.out.find("grid \"good\"");
	ASSERT_NE(bad, std::string::npos);
	ASSERT_NE(good, std::string::npos);
	EXPECT_THAT(text.out.substr(bad, good - bad), HasSubstr("  not readable    "));
	EXPECT_THAT(text.out.substr(good), HasSubstr("9262 (loaded)"));
	EXPECT_THAT(text.err, HasSubstr(file + ": grid \"bad\": "));

	const ToolRun json = runInChild("--json --load " + quoted(file), true);
	EXPECT_EQ(json.status, 1);
	const Json document = parse(json.out);
	const Json &f = document.at("files").at(0);
	// An error at this level would mean that the file as a whole could not be inspected. The
	// recorded data still reads, so the bound is known and the failure sits on the grid.
	EXPECT_FALSE(f.contains("error"));
	EXPECT_EQ(f.at("bound").at("empty"), false);
	EXPECT_FALSE(grid(f, "bad").at("loadError").get<std::string>().empty());
	EXPECT_FALSE(grid(f, "bad").contains("loadedActiveVoxelCount"));
	EXPECT_EQ(grid(f, "good").at("loadedActiveVoxelCount"), 9262);
	EXPECT_FALSE(grid(f, "good").contains("loadError"));
}

// A preview has to read the grid, so it meets the same damage as --load. The good grid must still
// get its picture, and the bad one must leave no file and no preview entry.
TEST_F(InspectDamagedFileTest, AGridThatCannotBeReadGetsItsLoadErrorAndNoPreview)
{
	const std::string file = fileWithOneBadGrid();
	const std::string folder = m_directory.file("previews");
	const std::string good = folder + "/one-bad-grid.good.png";

	const ToolRun text = runInChild("--preview " + quoted(folder) + " " + quoted(file), true);
	EXPECT_EQ(text.status, 1);
	const size_t bad = text.out.find("grid \"bad\""), goodAt = text.out.find("grid \"good\"");
	ASSERT_NE(bad, std::string::npos);
	ASSERT_NE(goodAt, std::string::npos);
	EXPECT_THAT(text.out.substr(bad, goodAt - bad), HasSubstr("  not readable    "));
	EXPECT_THAT(text.out.substr(bad, goodAt - bad), Not(HasSubstr("preview")));
	EXPECT_THAT(text.out.substr(goodAt), HasSubstr("  preview         " + good + "\n"));
	EXPECT_THAT(text.err, HasSubstr(file + ": grid \"bad\": "));
	EXPECT_EQ(fileStart(good), g_pngSignature);
	EXPECT_FALSE(std::filesystem::exists(folder + "/one-bad-grid.bad.png"));

	// The same error as --load gives, with or without --load.
	const Json loaded = parse(runInChild("--json --load " + quoted(file), true).out).at("files").at(0);
	for (const char *const arguments : {"--json --preview ", "--json --load --preview "})
	{
		const ToolRun json = runInChild(std::string(arguments) + quoted(folder) + " " + quoted(file), true);
		EXPECT_EQ(json.status, 1);
		const Json f = parse(json.out).at("files").at(0);
		// Compares the message itself with that of the earlier --load run, so the two ways of
		// reading may not word the failure differently.
		EXPECT_EQ(grid(f, "bad").at("loadError"), grid(loaded, "bad").at("loadError")) << arguments;
		EXPECT_FALSE(grid(f, "bad").contains("preview")) << arguments;
		EXPECT_EQ(grid(f, "good").at("preview"), good) << arguments;
	}
}

TEST_F(InspectDamagedFileTest, MessagesAreClipped)
{
	// A grid type name 100 KB long: OpenVDB would quote it whole in its message; the file's
	// validation refuses it in a short one. Either way the report stays short.
	const std::string file = fileWithOneBadGrid();
	// Starts from the file with the damaged tree, but the long type name stands in a grid's
	// descriptor, which is read before any tree.
	std::string bytes = readBytes(file);
	const std::string type = openvdb::FloatGrid::gridType();
	const uint32_t length = static_cast<uint32_t>(type.size()), longLength = 100000;
	// A string is stored as a four-byte length followed by its characters. Searching for both
	// together finds the stored field and not the same characters elsewhere. The explicit 4
	// matters, since a small length contains NUL bytes that would end a C string.
	const size_t at = bytes.find(std::string(reinterpret_cast<const char *>(&length), 4) + type);
	ASSERT_NE(at, std::string::npos);
	// The field grows to 4 + 100000 bytes, with a length that matches its characters, so it is a
	// well-formed string whose size is the one thing odd about it.
	bytes.replace(at, 4 + type.size(), std::string(reinterpret_cast<const char *>(&longLength), 4) + std::string(longLength, 'x'));
	const std::string longType = m_directory.file("long-type.vdb");
	writeBytes(longType, bytes);

	for (const std::string &arguments : {quoted(longType), "--json " + quoted(longType)})
	{
		const ToolRun r = runInChild(arguments);
		EXPECT_EQ(r.status, 1);
		EXPECT_THAT(r.err, HasSubstr(longType));
		// Both limits are far below 100000, so quoting the name whole even once would exceed them,
		// while leaving room for the file's path and an ordinary message.
		EXPECT_LT(r.err.size(), 1000u) << arguments;
		EXPECT_LT(r.out.size(), 2000u) << arguments;
	}
}

} // namespace

// A sequence of frames 1 to 6: frame 3 missing, frame 4 not a volume, "vel" only in frame 2
// (it vanishes at frame 5, the next read), "density" a float fog volume that becomes a double level set at frame 5.
class InspectSequenceTest : public InspectDamagedFileTest
{
  protected:
	// Written anew for each test. Every frame differs from the one before it in something the
	// report must show, and frame 3 is simply left out.
	void SetUp() override
	{
		// The last index sets the size: 3 gives a block of 4 * 4 * 4 = 64 voxels and 1 gives 2 * 2
		// * 2 = 8. The level-set form changes the value type along with the class, so one frame
		// brings two changes.
		const auto density = [](double voxelSize, int last, bool levelSet)
		{
			openvdb::GridBase::Ptr g;
			if (levelSet)
			{
				g = makeBoxGrid<openvdb::DoubleGrid>("density", voxelSize, openvdb::Coord(0), openvdb::Coord(last), 1.0);
				g->setGridClass(openvdb::GRID_LEVEL_SET);
			}
			else
			{
				g = makeBoxGrid("density", voxelSize, openvdb::Coord(0), openvdb::Coord(last), 1.0f);
				g->setGridClass(openvdb::GRID_FOG_VOLUME);
			}
			return g;
		};
		const auto vel = []
		{ return makeBoxGrid<openvdb::Vec3SGrid>("vel", 0.25, openvdb::Coord(-2), openvdb::Coord(1), openvdb::Vec3s(1.0f, 0.0f, 0.0f)); };
		writeVDB(frame(1), {density(0.5, 3, false)});
		writeVDB(frame(2), {density(0.5, 3, false), vel()});
		writeText(frame(4), "not a volume\n");
		writeVDB(frame(5), {density(0.5, 3, true)});
		writeVDB(frame(6), {density(0.5, 1, true)});
		// Not written as the pattern writes a frame: no part of the sequence.
		writeText(m_directory.file("smoke.7.vdb"), "not a volume\n");
	}

	// Four digits with leading zeros, to match the four # of the pattern: frame 4 is
	// smoke.0004.vdb.
	std::string frame(int number) const
	{
		char name[32];
		std::snprintf(name, sizeof(name), "smoke.%04d.vdb", number);
		return m_directory.file(name);
	}

	// Finds a grid in a sequence's report as grid does in a file's; the reference is valid for as
	// long as that report is.
	static const Json &sequenceGrid(const Json &sequence, const std::string &name)
	{
		for (const Json &g : sequence.at("grids"))
		{
			if (g.at("name") == name)
			{
				return g;
			}
		}
		throw std::runtime_error("no grid \"" + name + "\" in the sequence's report");
	}

	// One value from each row of a grid's table, in the order of the rows, so that a whole column
	// can be compared at once. A row without the key throws.
	static std::vector<Json> column(const Json &gridFrames, const std::string &key)
	{
		std::vector<Json> values;
		for (const Json &f : gridFrames)
		{
			values.push_back(f.at(key));
		}
		return values;
	}
};

TEST_F(InspectSequenceTest, TextReportsRangeGapsDamageChangesAndTables)
{
	const ToolRun r = runInChild(quoted(m_directory.file("smoke.####.vdb")));
	EXPECT_EQ(r.status, 1) << "a damaged frame fails the run";
	EXPECT_THAT(r.err, ::testing::StartsWith("ostrelvdb-inspect: " + frame(4) + ": "));
	// One line on stderr for the damaged frame. The gap at frame 3 is told in the report and is
	// not an error line.
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

	// The 5 files are frames 1, 2, 4, 5 and 6: a damaged frame counts as a file, a missing one
	// does not.
	EXPECT_THAT(r.out, ::testing::StartsWith("== sequence " + m_directory.file("smoke.####.vdb") +
	                                         "\n"
	                                         "frames          1 to 6: 5 files, 1 missing, 1 damaged\n"
	                                         "missing         3\n"
	                                         "damaged         4: "));
	// The union over the frames: the minimum comes from vel in frame 2, -2.5 * 0.25 = -0.625, and
	// the maximum from the larger density blocks, 3.5 * 0.5 = 1.75.
	EXPECT_THAT(r.out, HasSubstr("\nbound           (-0.625, -0.625, -0.625) to (1.75, 1.75, 1.75) (all frames)\n"));
	// The heading describes the grid as first read and the list below it tells what became
	// different later. The fall from 64 to 8 voxels at frame 6 shows in the table and is not
	// listed as a change.
	EXPECT_THAT(r.out, HasSubstr("grid \"density\"\n"
	                             "  value type      float\n"
	                             "  class           fog volume\n"
	                             "  voxel size      (0.5, 0.5, 0.5)\n"
	                             "  changes\n"
	                             "    5         value type float to double\n"
	                             "    5         class fog volume to level set\n"
	                             "  frame     active voxels   index box\n"
	                             "  1         64              (0, 0, 0) to (3, 3, 3)\n"
	                             "  2         64              (0, 0, 0) to (3, 3, 3)\n"
	                             "  3         missing\n"
	                             "  4         damaged\n"
	                             "  5         64              (0, 0, 0) to (3, 3, 3)\n"
	                             "  6         8               (0, 0, 0) to (1, 1, 1)\n"));
	// Compared between frames read: the damaged frame 4 is not where "vel" vanished.
	EXPECT_THAT(r.out, HasSubstr("grid \"vel\"\n"
	                             "  value type      vec3s\n"
	                             "  class           not recorded\n"
	                             "  voxel size      (0.25, 0.25, 0.25)\n"
	                             "  changes\n"
	                             "    2         appears\n"
	                             "    5         vanishes\n"
	                             "  frame     active voxels   index box\n"
	                             "  1         absent\n"
	                             "  2         64              (-2, -2, -2) to (1, 1, 1)\n"));
	EXPECT_THAT(r.out, Not(HasSubstr("smoke.7")));
}

// Reads the sequence once by its pattern and once by the name of one of its frames with
// --sequence, and expects the same report from both.
TEST_F(InspectSequenceTest, JsonIsTheSameForThePatternAndForOneFramesName)
{
	const ToolRun byPattern = runInChild("--json " + quoted(m_directory.file("smoke.####.vdb")));
	EXPECT_EQ(byPattern.status, 1);
	const Json report = parse(byPattern.out);
	EXPECT_EQ(report.at("files"), Json::array()) << "a pattern is a sequence, not a file";
	const Json &s = report.at("sequences").at(0);
	EXPECT_EQ(s.at("pattern"), m_directory.file("smoke.####.vdb"));
	EXPECT_EQ(s.at("firstFrame"), 1);
	EXPECT_EQ(s.at("lastFrame"), 6);
	EXPECT_EQ(s.at("missing"), Json::array({3}));
	EXPECT_EQ(s.at("damaged"), Json::array({4}));
	EXPECT_EQ(s.at("bound"), Json({{"empty", false}, {"min", {-0.625, -0.625, -0.625}}, {"max", {1.75, 1.75, 1.75}}}));
	// Frames 1, 2, 4, 5 and 6 have an entry; the missing frame 3 has none. Positions in the array
	// are therefore not frame numbers: entry 2 is frame 4.
	ASSERT_EQ(s.at("frames").size(), 5u);
	// Frame 1 holds density alone, so its bound starts at -0.5 * 0.5 = -0.25 and not at the -0.625
	// that vel gives the whole sequence.
	EXPECT_EQ(s.at("frames").at(0), Json({{"frame", 1},
	                                      {"file", frame(1)},
	                                      {"bound", {{"empty", false}, {"min", {-0.25, -0.25, -0.25}}, {"max", {1.75, 1.75, 1.75}}}}}));
	EXPECT_EQ(s.at("frames").at(2).at("file"), frame(4));
	EXPECT_FALSE(s.at("frames").at(2).at("error").get<std::string>().empty());
	EXPECT_FALSE(s.at("frames").at(2).contains("bound"));

	const Json &density = sequenceGrid(s, "density");
	EXPECT_EQ(density.at("changes"), Json::parse(R"([{"frame": 5, "change": "value type", "from": "float", "to": "double"},
	                                                 {"frame": 5, "change": "class", "from": "fog volume", "to": "level set"}])"));
	// The JSON rows cover the frames in which the grid was read. Where the text table has lines
	// for missing, damaged or absent frames, the JSON leaves the row out.
	EXPECT_THAT(column(density.at("frames"), "frame"), ElementsAre(1, 2, 5, 6));
	EXPECT_THAT(column(density.at("frames"), "activeVoxelCount"), ElementsAre(64, 64, 64, 8));
	EXPECT_THAT(column(density.at("frames"), "valueType"), ElementsAre("float", "float", "double", "double"));
	EXPECT_EQ(density.at("frames").at(3).at("indexBox"), Json({{"empty", false}, {"min", {0, 0, 0}}, {"max", {1, 1, 1}}}));
	const Json &vel = sequenceGrid(s, "vel");
	EXPECT_EQ(vel.at("changes"), Json::parse(R"([{"frame": 2, "change": "appears"}, {"frame": 5, "change": "vanishes"}])"));
	EXPECT_THAT(column(vel.at("frames"), "frame"), ElementsAre(2));

	const ToolRun byFrame = runInChild("--json --sequence " + quoted(frame(2)));
	// A copy, not a reference: the parsed document is a temporary, and the pattern is overwritten
	// below.
	Json fromFrame = parse(byFrame.out).at("sequences").at(0);
	EXPECT_EQ(fromFrame.at("pattern"), frame(2));
	// The pattern repeats what was typed and so is the one expected difference. With it made
	// equal, the whole reports are compared, including any key added to them later.
	fromFrame["pattern"] = s.at("pattern");
	EXPECT_EQ(fromFrame, s);
}

TEST_F(InspectSequenceTest, FilesComeFirstAndAPatternWithoutFramesFails)
{
	const std::string none = m_directory.file("other.####.vdb");
	const ToolRun r = runInChild("--json " + quoted(none) + " " + quoted(frame(1)));
	EXPECT_EQ(r.status, 1);
	// Compares all of stderr, so the frame given as a plain file must not have added a line of its
	// own.
	EXPECT_EQ(r.err, "ostrelvdb-inspect: " + none + ": no file matches the pattern\n");
	const Json report = parse(r.out);
	EXPECT_EQ(report.at("files").at(0).at("file"), frame(1)) << "a frame's name alone is a file";
	// The path is pasted into the JSON text without escaping, which works as long as the temporary
	// directory's path has no quote or backslash.
	EXPECT_EQ(report.at("sequences"), Json::parse(R"([{"pattern": ")" + none + R"(", "error": "no file matches the pattern"}])"));
	EXPECT_FALSE(parse(runInChild("--json " + quoted(frame(1))).out).contains("sequences"));
}

namespace
{

/// A level-set sphere of radius 4 around the origin in voxels of 0.1: leaves all over its surface.
std::string writeSphere(const std::string &file)
{
	// The radius is 40 voxels, and a level set stores the band around its surface, so a small box
	// touches few of the many leaves.
	openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(4.0f, openvdb::Vec3f(0.0f), 0.1f);
	sphere->setName("surface");
	writeVDB(file, {sphere});
	return file;
}

/// The grid as OpenVDB's own clipped read gives it.
openvdb::GridBase::Ptr openvdbClipped(const std::string &file, const std::string &name, const openvdb::BBoxd &box)
{
	openvdb::io::File in(file);
	// Without delayed loading the values are read by readGrid itself, so the grid does not depend
	// on the file after it is closed.
	in.open(false);
	openvdb::GridBase::Ptr grid = in.readGrid(name, box);
	in.close();
	return grid;
}

} // namespace

// Each box is read by the tool and by OpenVDB, and the two must agree on the voxels and their
// index box. The figures for bytes and leaves then show that the tool got there without reading
// the whole tree.
TEST_F(InspectToolTest, ABoxReadsOnlyItsRegionAndLoadsWhatOpenVDBsClippedReadGives)
{
	const std::string file = writeSphere(m_directory.file("sphere.vdb"));
	struct Case
	{
		const char *name;
		openvdb::BBoxd box;
		// True where the box clips nothing, so that the tool has to read the tree in full and says
		// so.
		bool wholeTree;
		// True where the box must cost fewer bytes than the one around everything. False says
		// nothing about the bytes.
		bool fewerBytes;
	};
	const auto box = [](double x0, double y0, double z0, double x1, double y1, double z1)
	{ return openvdb::BBoxd(openvdb::Vec3d(x0, y0, z0), openvdb::Vec3d(x1, y1, z1)); };
	// The whole read first: the others read less.
	const Case cases[] = {
	    {"everything", box(-10, -10, -10, 10, 10, 10), false, false},
	    {"a patch of the surface", box(-4.3, -0.5, -0.5, -3.7, 0.5, 0.5), false, true},
	    {"an octant, across nodes", box(-5, -5, -5, 0.05, 0.05, 0.05), false, true},
	    {"outside the grid", box(20, 20, 20, 30, 30, 30), false, true},
	    {"inverted: clips nothing", box(1, 1, 1, -1, -1, -1), true, false},
	};
	const auto boxArgument = [](const openvdb::BBoxd &b)
	{
		std::ostringstream s;
		// Seventeen significant digits bring a double back exactly: -4.3 is passed as
		// -4.2999999999999998 and parses to the same value. The box in the report can then be
		// compared for equality.
		s.precision(17);
		s << b.min()[0] << "," << b.min()[1] << "," << b.min()[2] << "," << b.max()[0] << "," << b.max()[1] << "," << b.max()[2];
		return s.str();
	};
	const Json whole = parse(run("--json --load " + quoted(file)).out).at("files").at(0);
	const int64_t wholeVoxels = grid(whole, "surface").at("loadedActiveVoxelCount");
	// Filled in by the first case. A case run before it would compare with 0 and fail, since no
	// unsigned count is below 0.
	uint64_t everythingBytes = 0;
	for (const Case &c : cases)
	{
		const ToolRun r = run("--json --load --box " + boxArgument(c.box) + " " + quoted(file));
		ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
		const Json f = parse(r.out).at("files").at(0);
		EXPECT_EQ(f.at("box"), Json({{"min", {c.box.min()[0], c.box.min()[1], c.box.min()[2]}},
		                             {"max", {c.box.max()[0], c.box.max()[1], c.box.max()[2]}},
		                             {"sorted", c.box.isSorted()}}))
		    << c.name;
		const Json &g = grid(f, "surface");
		// The reference is computed anew for each box by the library alone, without the tool.
		const openvdb::GridBase::Ptr expected = openvdbClipped(file, "surface", c.box);
		EXPECT_EQ(g.at("loadedActiveVoxelCount"), expected->activeVoxelCount()) << c.name;
		const openvdb::CoordBBox expectedBox = expected->evalActiveVoxelBoundingBox();
		EXPECT_EQ(g.at("loadedIndexBox"), expectedBox.empty()
		                                      ? Json({{"empty", true}})
		                                      : Json({{"empty", false},
		                                              {"min", {expectedBox.min()[0], expectedBox.min()[1], expectedBox.min()[2]}},
		                                              {"max", {expectedBox.max()[0], expectedBox.max()[1], expectedBox.max()[2]}}}))
		    << c.name;
		const Json &read = g.at("boxRead");
		EXPECT_EQ(read.at("wholeTreeRead"), c.wholeTree) << c.name;
		if (c.wholeTree)
		{
			EXPECT_EQ(g.at("loadedActiveVoxelCount"), wholeVoxels) << c.name;
		}
		if (std::string(c.name) == "everything")
		{
			everythingBytes = read.at("bytesRead");
			EXPECT_EQ(g.at("loadedActiveVoxelCount"), wholeVoxels);
		}
		else if (c.fewerBytes)
		{
			EXPECT_LT(read.at("bytesRead").get<uint64_t>(), everythingBytes) << c.name;
			EXPECT_LT(read.at("leavesRead").get<uint64_t>(), read.at("leaves").get<uint64_t>()) << c.name;
		}
		EXPECT_EQ(f.at("object").at("hash"), whole.at("object").at("hash")) << "a clipped read changes nothing: " << c.name;
		// The clipped tree is used for the report and then dropped, so the object takes no more
		// memory than before. A plain --load, by contrast, makes this figure grow.
		EXPECT_EQ(f.at("object").at("memoryUsageLoaded"), f.at("object").at("memoryUsage")) << "nothing kept: " << c.name;
	}
	EXPECT_FALSE(grid(whole, "surface").contains("boxRead"));

	const ToolRun text = run("--load --box -4.3,-0.5,-0.5,-3.7,0.5,0.5 " + quoted(file));
	EXPECT_THAT(text.out, HasSubstr("\nbox             (-4.3, -0.5, -0.5) to (-3.7, 0.5, 0.5) (world space)\n"));
	EXPECT_THAT(text.out, HasSubstr("\n  read in box     "));
	EXPECT_THAT(run("--load --box 1,1,1,-1,-1,-1 " + quoted(file)).out, HasSubstr("(not sorted: clips nothing) (world space)"));

	// A picture of the region alone, read as --load reads it, with nothing loaded reported.
	const std::string folder = m_directory.file("pictures");
	const ToolRun pictured = run("--json --preview " + quoted(folder) + " --box -4.3,-0.5,-0.5,-3.7,0.5,0.5 " + quoted(file));
	ASSERT_EQ(pictured.status, 0) << pictured.err;
	// A copy, since the parsed document it comes from ends with this statement.
	const Json p = grid(parse(pictured.out).at("files").at(0), "surface");
	EXPECT_EQ(fileStart(p.at("preview")), g_pngSignature);
	EXPECT_FALSE(p.contains("loadedActiveVoxelCount"));
	const Json loaded = parse(run("--json --load --box -4.3,-0.5,-0.5,-3.7,0.5,0.5 " + quoted(file)).out);
	// Equal byte and leaf counts show that a preview with a box takes the same path through the
	// file as --load does.
	EXPECT_EQ(p.at("boxRead"), grid(loaded.at("files").at(0), "surface").at("boxRead"));
}

TEST_F(InspectToolTest, ABadBoxExitsWithTwoAndSaysWhy)
{
	const std::string file = m_directory.file("cache.vdb");
	writeVDB(file, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)});
	// The wrong count, trailing characters, an empty item, the values that are not finite, a
	// number too large for a double, an empty argument, and a box with no option that would use
	// it. Most cases give only the part of the message that tells them apart.
	const std::pair<std::string, std::string> cases[] = {
	    {"--load --box 1,2,3", "--box takes six finite numbers XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX, not 3 (1,2,3)"},
	    {"--load --box 1,2,3,4,5,6,7", "not 7"},
	    {"--load --box 1,2,3,4,5,x", "\"x\" in 1,2,3,4,5,x is not one"},
	    {"--load --box 1,2,3,4,5,6x", "\"6x\" in"},
	    {"--load --box 1,,3,4,5,6", "\"\" in 1,,3,4,5,6 is not one"},
	    {"--load --box nan,0,0,1,1,1", "\"nan\" in"},
	    {"--load --box 0,0,0,1,1,inf", "\"inf\" in"},
	    {"--load --box 0,0,0,1,1,1e999", "\"1e999\" in"},
	    {"--load --box ''", "--box needs a value"},
	    {"--box 0,0,0,1,1,1", "--box goes with --load or --preview DIR"},
	};
	for (const auto &[arguments, message] : cases)
	{
		const ToolRun r = run(arguments + " " + quoted(file));
		EXPECT_EQ(r.status, 2) << arguments;
		EXPECT_THAT(r.err, HasSubstr(message)) << arguments;
		// Nothing on stdout although the file is good: the box is refused before any file is
		// inspected.
		EXPECT_EQ(r.out, "") << arguments;
	}
	// Spaces around a number and negative numbers are numbers.
	EXPECT_EQ(run("--load --box ' -1, -1,-1 ,1,1,1' " + quoted(file)).status, 0);
}

namespace
{

/// An RGB picture as read back from a PNG file.
struct Picture
{
	int width = 0, height = 0;
	std::vector<uint8_t> rgb;

	// Rows follow one another without padding, three bytes to a pixel: in a picture 56 wide, (5,
	// 2) starts at (2 * 56 + 5) * 3 = 351. Nothing checks the range, so callers must stay inside
	// the picture.
	const uint8_t *at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

// Decodes with libpng's simplified interface and throws on failure, so a test never compares
// against a half-read picture.
Picture readPng(const std::string &path)
{
	png_image image;
	// The interface requires the structure to be zeroed and its version set before the first call.
	std::memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&image, path.c_str()))
	{
		throw std::runtime_error("cannot read " + path);
	}
	// Chosen after the header is read and before the size is computed: PNG_IMAGE_SIZE depends on
	// the format, and libpng converts whatever the file holds to 8-bit RGB.
	image.format = PNG_FORMAT_RGB;
	Picture p;
	p.width = int(image.width);
	p.height = int(image.height);
	p.rgb.resize(PNG_IMAGE_SIZE(image));
	// A row stride of 0 asks for rows packed together, which is the layout Picture::at counts on.
	if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr))
	{
		png_image_free(&image);
		throw std::runtime_error("cannot decode " + path);
	}
	return p;
}

} // namespace

// Frames 1 to 6 of "density": frame f a block of voxels 4(f-1) to 4(f-1)+3 along x, so that each
// frame's thumbnail lies further right; frame 3 missing, frame 5's tree damaged (its file
// indexes, its grid does not read). Frame 1 also holds a grid whose name climbs out of folders.
class InspectContactSheetTest : public InspectDamagedFileTest
{
  protected:
	void SetUp() override
	{
		for (const int f : {1, 2, 4, 5, 6})
		{
			// Frame 1 covers x from 0 to 3 and frame 6 from 20 to 23, all with y from 0 to 15, so
			// the union of the blocks is 24 by 16 by 4 voxels.
			const openvdb::GridBase::Ptr density =
			    makeBoxGrid("density", 1.0, openvdb::Coord(4 * (f - 1), 0, 0), openvdb::Coord(4 * (f - 1) + 3, 15, 3), float(f));
			if (f == 1)
			{
				writeVDB(frame(f), {density, makeBoxGrid("../../up", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)});
			}
			else
			{
				writeVDB(frame(f), {density});
			}
		}
		// The same damage as in fileWithOneBadGrid, in the middle of the tree's structure and of
		// unchanged length, so that the frame still counts as readable until its grid is loaded.
		const FileLayout layout = LayoutReader().read(frame(5));
		const GridLayout &density = layout.grids.at(0);
		std::string bytes = readBytes(frame(5));
		bytes.replace(static_cast<size_t>(density.gridPos + (density.blockPos - density.gridPos) / 2), 4, "\xff\xff\xff\x7f");
		writeBytes(frame(5), bytes);
	}

	// Gives the four digits of the pattern for the numbers 1 to 9.
	std::string frame(int number) const { return m_directory.file("smoke.000" + std::to_string(number) + ".vdb"); }
	std::string pattern() const { return m_directory.file("smoke.####.vdb"); }

	static const Json &sequenceGrid(const Json &sequence, const std::string &name)
	{
		for (const Json &g : sequence.at("grids"))
		{
			if (g.at("name") == name)
			{
				return g;
			}
		}
		throw std::runtime_error("no grid \"" + name + "\" in the sequence's report");
	}
};

TEST_F(InspectContactSheetTest, OneSheetPerGridThumbnailsInFrameOrderMissingAndUnreadableFramesCrossed)
{
	const std::string folder = m_directory.file("sheets");
	const ToolRun r = runInChild("--json --preview " + quoted(folder) + " --preview-size 16 " + quoted(pattern()), true);
	EXPECT_EQ(r.status, 1) << "a frame that cannot be read fails the run";
	EXPECT_THAT(r.err, HasSubstr(pattern() + ": frame 5: grid \"density\": "));
	const Json s = parse(r.out).at("sequences").at(0);

	const Json &sheet = sequenceGrid(s, "density").at("sheet");
	// The sheet is named after the pattern and the grid, each # turned into an underscore, so one
	// folder can hold the sheets of several grids.
	EXPECT_EQ(sheet.at("file"), folder + "/smoke.____.density.sheet.png");
	ASSERT_EQ(sheet.at("crossed").size(), 2u) << sheet;
	EXPECT_EQ(sheet.at("crossed").at(0), Json({{"frame", 3}, {"why", "missing"}}));
	EXPECT_EQ(sheet.at("crossed").at(1).at("frame"), 5);
	EXPECT_FALSE(sheet.at("crossed").at(1).at("why").get<std::string>().empty());
	EXPECT_FALSE(sheet.contains("bytesRead")) << "only with --box";

	// Six cells, three to a row, each the size of every frame's thumbnail: the frames share one
	// framing box, the union of their blocks (24 by 16 voxels, its longest side in 16 pixels).
	const int columns = sheet.at("columns"), cellWidth = sheet.at("cell").at(0), cellHeight = sheet.at("cell").at(1);
	EXPECT_EQ(columns, 3);
	EXPECT_EQ(cellWidth, 16);
	// The longest side, 24 voxels, takes 16 pixels, so 16 voxels take 16 * 16 / 24 = 10.7, rounded
	// to 11.
	EXPECT_EQ(cellHeight, 11);
	const Picture picture = readPng(sheet.at("file"));
	// Three cells of 16 with two gaps of 4 make 56 pixels across, and two rows of 11 with one gap
	// make 26 down.
	EXPECT_EQ(picture.width, 3 * cellWidth + 2 * 4);
	EXPECT_EQ(picture.height, 2 * cellHeight + 4);

	const uint8_t background[3] = {14, 14, 20};
	const auto is = [](const uint8_t *pixel, const uint8_t(&colour)[3]) { return std::equal(colour, colour + 3, pixel); };
	// Visits the pixels of one frame's cell, with x counted from the cell's own left edge so that
	// positions compare between cells. Cells go by frame number, missing ones included: frame 5
	// has index 4, column 1 and row 1, so it starts at (20, 15).
	const auto cell = [&](int frame, const auto &visit)
	{
		const int index = frame - 1, left = (index % columns) * (cellWidth + 4), top = (index / columns) * (cellHeight + 4);
		for (int y = 0; y < cellHeight; ++y)
		{
			for (int x = 0; x < cellWidth; ++x)
			{
				visit(x, picture.at(left + x, top + y));
			}
		}
	};
	// A crossed cell has its corners and centre drawn and holds no thumbnail's colours; a drawn
	// cell lies further right than the frame before it.
	double previousCentre = -1.0;
	for (int frame = 1; frame <= 6; ++frame)
	{
		int lit = 0;
		double sumX = 0.0;
		std::set<std::vector<uint8_t>> colours;
		cell(frame,
		     [&](int x, const uint8_t *pixel)
		     {
			     colours.insert(std::vector<uint8_t>(pixel, pixel + 3));
			     if (!is(pixel, background))
			     {
				     ++lit;
				     sumX += x;
			     }
		     });
		if (frame == 3 || frame == 5)
		{
			EXPECT_EQ(colours.size(), 2u) << "frame " << frame << ": background and the cross";
			EXPECT_GT(lit, 0) << "frame " << frame;
			// Leaves previousCentre as it was, so frame 4 is compared with frame 2 and frame 6
			// with frame 4.
			continue;
		}
		// ASSERT, because the centre below divides by this count.
		ASSERT_GT(lit, 0) << "frame " << frame;
		const double centre = sumX / lit;
		EXPECT_GT(centre, previousCentre) << "frame " << frame;
		previousCentre = centre;
		// Four voxels at 16 / 24 of a pixel each are 2.7 pixels wide. Four full columns, 44
		// pixels, leave room for edges that fall inside a pixel.
		EXPECT_LE(lit, 4 * cellHeight) << "frame " << frame << ": a block of 4 voxels across, about 3 pixels";
	}

	// The name that climbs out stays in the folder: one sheet per grid, nothing else written.
	const Json &up = sequenceGrid(s, "../../up").at("sheet");
	// Without its slashes made harmless, the name would lead two folders up from the sheets. The
	// parent of the written path has to be the folder itself.
	EXPECT_EQ(std::filesystem::path(up.at("file").get<std::string>()).parent_path(), folder);
	EXPECT_EQ(fileStart(up.at("file")), g_pngSignature);
	size_t files = 0;
	for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
	{
		++files;
	}
	EXPECT_EQ(files, 2u);

	const ToolRun text = runInChild("--preview " + quoted(folder) + " --preview-size 16 " + quoted(pattern()), true);
	// The two lists differ: frame 3 is crossed out but has no file to fail on, so only frame 5 is
	// listed with a reason as not pictured.
	EXPECT_THAT(text.out, HasSubstr("\n  contact sheet   " + folder +
	                                "/smoke.____.density.sheet.png (3 columns of 16 by 11 pixels)\n"
	                                "  not pictured    5: "));
	EXPECT_THAT(text.out, HasSubstr("\n  crossed out     3, 5\n"));
}

TEST_F(InspectContactSheetTest, ABoxFramesTheSheetsAndReadsOnlyItsRegion)
{
	const std::string folder = m_directory.file("sheets");
	// x up to 7.4 is voxel 7: frames 1 and 2 only, all 16 voxels up.
	const ToolRun r =
	    runInChild("--json --preview " + quoted(folder) + " --preview-size 16 --box 0,0,0,7.4,15,3 " + quoted(pattern()), true);
	const Json s = parse(r.out).at("sequences").at(0);
	EXPECT_EQ(s.at("box").at("max"), Json::array({7.4, 15.0, 3.0}));
	const Json &sheet = sequenceGrid(s, "density").at("sheet");
	// The box spans voxels 0 to 7 in x and 0 to 15 in y. Its longer side, 16 voxels, fills the 16
	// pixels one to one, so the cell is 8 wide, unlike the 16 by 11 of the sheet without a box.
	EXPECT_EQ(sheet.at("cell"), Json::array({8, 16}));
	EXPECT_GT(sheet.at("bytesRead").get<uint64_t>(), 0u);
	const Picture picture = readPng(sheet.at("file"));
	// There are still three columns, because the cells are laid out for all six frames and not for
	// the two that have something in the box.
	EXPECT_EQ(picture.width, 3 * 8 + 2 * 4);
	// Frames 4 and 6 are read, and empty in the box: drawn empty, not crossed.
	EXPECT_EQ(sheet.at("crossed").size(), 2u);
}
