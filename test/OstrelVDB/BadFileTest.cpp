// Damaged and unusual files, opened through the scene layer and through VDBObject. Every case must
// end in an exception or in answers that agree with each other: no crash, no hang, no leaked
// descriptor. Each case runs in a forked child, so that a crash is counted and attributed instead
// of ending the run; the parent never starts OpenVDB's threads, which a fork would not carry over.

#include <cxxabi.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <typeinfo>

#include <gtest/gtest.h>

#include <openvdb/io/GridDescriptor.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <tbb/global_control.h>

#include "ChildProcess.h"
#include "FileLayout.h"
#include "FileProbe.h"
#include "OpenFiles.h"
#include "Ostrel/CapturingMessageHandler.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"
#include "VDBTestFiles.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTRELVDB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRELVDB_TEST_ASAN 1
#endif
#endif

#if defined(OSTRELVDB_TEST_ASAN)
#include <sanitizer/lsan_interface.h>

// A corrupt size field should end as std::bad_alloc, as without the sanitizer. (Only malloc and
// the non-throwing new honour this; a throwing new of an oversized block still ends in the
// sanitizer's report, which the test attributes like a crash.)
extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

// An undefined-behaviour report ends in abort(), whose handler records the stack for attribution.
extern "C" const char *__ubsan_default_options()
{
	return "print_stacktrace=1:abort_on_error=1";
}
#endif

using namespace OstrelVDBTest;

namespace
{

// A case takes milliseconds; a corrupt count can make OpenVDB loop for minutes.
const unsigned g_caseTimeoutSeconds = 20;

#if defined(OSTRELVDB_TEST_SANITIZED)
// Each case costs a hundred times more under a sanitizer: every fourth length of the dense
// ranges, and fewer flipped bytes.
const int64_t g_denseStep = 4;
const int g_flippedBytes = 100;
#else
const int64_t g_denseStep = 1;
const int g_flippedBytes = 300;
#endif

enum ProbeStatus
{
	Consistent = 0,
	Inconsistent = 3,
};

unsigned parallelJobs()
{
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	const int available = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
	return static_cast<unsigned>(std::clamp(available, 1, 8));
}

#if defined(OSTRELVDB_TEST_ASAN)
// Runs the leak checker with its report captured, and returns who allocated the leaked blocks:
// "openvdb" when every direct leak was allocated by OpenVDB's code, "ours" (and the report on
// stderr) otherwise, empty without a leak.
std::string leakCheck()
{
	std::fflush(stderr);
	char path[] = "/tmp/ostrelvdb-leaks-XXXXXX";
	const int capture = ::mkstemp(path);
	::unlink(path);
	const int savedStderr = ::dup(2);
	::dup2(capture, 2);
	const bool leaked = __lsan_do_recoverable_leak_check() != 0;
	std::fflush(stderr);
	::dup2(savedStderr, 2);
	::close(savedStderr);

	std::string report;
	char buffer[4096];
	::lseek(capture, 0, SEEK_SET);
	for (ssize_t n; (n = ::read(capture, buffer, sizeof(buffer))) > 0;)
	{
		report.append(buffer, static_cast<size_t>(n));
	}
	::close(capture);
	if (!leaked)
	{
		return std::string();
	}

	// Each direct leak's first frame past the allocator and the standard library decides.
	std::istringstream lines(report);
	std::string line, owner;
	bool inDirectLeak = false, decided = false;
	while (std::getline(lines, line))
	{
		if (line.find("Direct leak of") != std::string::npos)
		{
			inDirectLeak = true;
			decided = false;
			continue;
		}
		if (line.find("Indirect leak of") != std::string::npos)
		{
			inDirectLeak = false;
			continue;
		}
		const size_t hash = line.find('#');
		if (!inDirectLeak || decided || hash == std::string::npos)
		{
			continue;
		}
		const size_t in = line.find(" in ");
		const std::string function = in == std::string::npos ? std::string() : line.substr(in + 4);
		const bool allocatorOrLibrary = line.find("libasan") != std::string::npos || line.find("asan_") != std::string::npos ||
		                                function.rfind("operator new", 0) == 0 || function.rfind("malloc", 0) == 0 ||
		                                function.rfind("std::", 0) == 0 || function.rfind("__gnu_cxx::", 0) == 0 ||
		                                function.rfind("tbb::", 0) == 0 || line.find("/libstdc++") != std::string::npos;
		if (allocatorOrLibrary)
		{
			continue;
		}
		decided = true;
		const bool openvdb = function.rfind("openvdb::", 0) == 0 || line.find("/libopenvdb") != std::string::npos;
		if (!openvdb)
		{
			owner = "ours";
		}
		else if (owner.empty())
		{
			owner = "openvdb";
		}
	}
	if (owner.empty())
	{
		owner = "unknown";
	}
	if (owner != "openvdb")
	{
		std::fputs(report.c_str(), stderr);
	}
	return owner;
}
#endif

// Opens the file through both layers, reports the outcome of each, and checks that neither
// leaves a descriptor or, under the address sanitizer, a block of memory behind.
int probeFile(const std::string &fileName)
{
	// One thread: many children run at once.
	tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
	// Metadata of unknown kinds is reported through the message handler; keep stderr quiet.
	Ostrel::MessageHandler::Scope quiet(std::make_shared<Ostrel::CapturingMessageHandler>());
	bool consistent = true;

	const size_t descriptorsBefore = openDescriptorCount();
	{
		Probe probe("scene");
		probeScene(fileName, probe);
		for (const std::string &line : probe.lines())
		{
			reportLine(line);
		}
		consistent = consistent && probe.consistent();
	}
	const size_t descriptorsBetween = openDescriptorCount();
	{
		Probe probe("object");
		const std::string content = probeObject(fileName, probe);
		for (const std::string &line : probe.lines())
		{
			reportLine(line);
		}
		consistent = consistent && probe.consistent();
		if (!content.empty())
		{
			reportLine("content " + content);
		}
	}
	const size_t descriptorsAfter = openDescriptorCount();

	if (descriptorsBetween != descriptorsBefore || descriptorsAfter != descriptorsBetween)
	{
		reportLine("problem descriptors: " + std::to_string(descriptorsBefore) + " before, " + std::to_string(descriptorsBetween) +
		           " after the scene, " + std::to_string(descriptorsAfter) + " after the object");
		consistent = false;
	}
#if defined(OSTRELVDB_TEST_ASAN)
	const std::string leakOwner = leakCheck();
	if (leakOwner == "openvdb")
	{
		reportLine("leak openvdb");
	}
	else if (!leakOwner.empty())
	{
		reportLine("problem memory leaked, allocated in code owned by " + leakOwner);
		consistent = false;
	}
#endif
	return consistent ? Consistent : Inconsistent;
}

//////////////////////////////////////////////////////////////////////////
// Tallies
//////////////////////////////////////////////////////////////////////////

// Counts the outcomes of one kind of case and fails the test for what is not acceptable: a crash
// or hang outside OpenVDB, a disagreement, a leak. Crashes inside OpenVDB are counted and shown.
class Tally
{
  public:
	explicit Tally(std::string kind) : m_kind(std::move(kind)) {}

	// Counts one case and returns its outcome.
	std::string add(const std::string &caseName, const ChildResult &result, const std::string &referenceContent = std::string())
	{
		std::string outcome;
		std::vector<std::string> problems;
		std::string content, grids, leak;
		for (const std::string &line : result.lines)
		{
			if (line.rfind("outcome ", 0) == 0)
			{
				outcome += (outcome.empty() ? "" : " | ") + line.substr(8);
			}
			else if (line.rfind("problem ", 0) == 0)
			{
				problems.push_back(line.substr(8));
			}
			else if (line.rfind("content ", 0) == 0)
			{
				content = line.substr(8);
			}
			else if (line == "leak openvdb")
			{
				leak = " (memory leaked by openvdb)";
			}
			else if (line.rfind("grids ", 0) == 0)
			{
				grids = line.substr(6);
			}
			else if (line.rfind("message ", 0) == 0)
			{
				m_messages.insert(line.substr(8));
			}
		}

		if (result.crashed || result.timedOut)
		{
			outcome = std::string(result.timedOut ? "hang" : "crash") + " in " + result.owner;
			const bool openvdbOwned = result.owner == "openvdb";
			if (!openvdbOwned)
			{
				ADD_FAILURE() << m_kind << " " << caseName << ": " << result.describe();
			}
			if (m_crashReports < 10)
			{
				++m_crashReports;
				std::cout << "[" << m_kind << "] " << caseName << ": " << result.describe() << "\n";
			}
		}
		else
		{
			if (result.exitCode != Consistent && result.exitCode != Inconsistent)
			{
				ADD_FAILURE() << m_kind << " " << caseName << ": " << result.describe();
			}
			for (const std::string &problem : problems)
			{
				ADD_FAILURE() << m_kind << " " << caseName << ": " << problem;
			}
			if (!referenceContent.empty() && !content.empty())
			{
				outcome +=
				    " (" + grids + (content == referenceContent ? " grids, content as intact)" : " grids, content differs from intact)");
			}
		}
		outcome += leak;
		++m_counts[outcome];
		++m_total;
		std::vector<std::string> &examples = m_examples[outcome];
		if (examples.size() < 3)
		{
			examples.push_back(caseName);
		}
		if (result.cpuSeconds > m_slowest.second)
		{
			m_slowest = {caseName, result.cpuSeconds};
		}
		if (result.peakMemoryBytes > m_largest.second)
		{
			m_largest = {caseName, result.peakMemoryBytes};
		}
		return outcome;
	}

	void print() const
	{
		std::ostringstream s;
		s << "[" << m_kind << "] " << m_total << " cases; outcome (scene | object): count\n";
		for (const auto &entry : m_counts)
		{
			s << "  " << entry.first << ": " << entry.second << " (e.g.";
			for (const std::string &example : m_examples.at(entry.first))
			{
				s << " " << example << ";";
			}
			s << ")\n";
		}
		size_t shown = 0;
		for (const std::string &message : m_messages)
		{
			if (shown++ == 0)
			{
				s << "  some messages:\n";
			}
			if (shown > 12)
			{
				break;
			}
			s << "    " << message << "\n";
		}
		s << "  slowest: " << m_slowest.first << ", " << m_slowest.second << " s; largest: " << m_largest.first << ", "
		  << (m_largest.second >> 20) << " MiB\n";
		std::cout << s.str() << std::flush;
		::testing::Test::RecordProperty(m_kind + "_cases", static_cast<int>(m_total));
	}

	size_t count(const std::string &outcome) const
	{
		const auto it = m_counts.find(outcome);
		return it == m_counts.end() ? 0 : it->second;
	}

  private:
	std::string m_kind;
	std::map<std::string, size_t> m_counts;
	std::map<std::string, std::vector<std::string>> m_examples;
	std::set<std::string> m_messages;
	size_t m_total = 0;
	size_t m_crashReports = 0;
	std::pair<std::string, double> m_slowest;
	std::pair<std::string, size_t> m_largest;
};

//////////////////////////////////////////////////////////////////////////
// Fixture
//////////////////////////////////////////////////////////////////////////

// A truncation, or a truncation-free copy with one byte changed.
struct Damage
{
	int64_t length;
	int64_t position = -1;
	int mask = 0;

	std::string apply(const std::string &bytes) const
	{
		std::string result = bytes.substr(0, static_cast<size_t>(length));
		if (position >= 0)
		{
			result[static_cast<size_t>(position)] = static_cast<char>(result[static_cast<size_t>(position)] ^ mask);
		}
		return result;
	}

	std::string name() const
	{
		return position < 0 ? "truncated to " + std::to_string(length) + " bytes"
		                    : "byte " + std::to_string(position) + " xor " + std::to_string(mask);
	}
};

struct SourceFile
{
	std::string label;
	std::string fileName;
	std::string bytes;
	FileLayout layout;
	std::string content; // the intact file's content hash, from the probe
};

class BadFileTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// Written and measured in a child: OpenVDB starts TBB's worker threads, and TBB in a child
		// forked after that would count on workers that the fork did not copy.
		const std::string compressed = m_directory.file("compressed.vdb");
		const std::string uncompressed = m_directory.file("uncompressed.vdb");
		const ChildResult written = runInChild(
		    [&]
		    {
			    openvdb::initialize();
			    // A narrow-band sphere of a few thousand voxels and a small fog box, both inside
			    // one octant so that the file stays small.
			    openvdb::FloatGrid::Ptr sphere =
			        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(4.0f, openvdb::Vec3f(8.0f, 8.0f, 8.0f), 0.5f, 2.0f);
			    sphere->setName("sphere");
			    openvdb::FloatGrid::Ptr fog = makeBoxGrid("fog", 0.25, openvdb::Coord(1, 2, 3), openvdb::Coord(10, 9, 8), 0.5f);
			    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
			    fog->insertMeta("label", openvdb::StringMetadata("a fog box"));
			    writeVDB(compressed, {sphere, fog});

			    openvdb::io::File file(uncompressed);
			    file.setCompression(openvdb::io::COMPRESS_NONE);
			    file.write({sphere, fog});
			    file.close();

			    for (const std::string &fileName : {compressed, uncompressed})
			    {
				    const FileLayout layout = LayoutReader().read(fileName);
				    reportLine("layout " + std::to_string(layout.size) + " " + std::to_string(layout.headerEnd));
				    for (const GridLayout &grid : layout.grids)
				    {
					    reportLine("grid " + std::to_string(grid.gridPos) + " " + std::to_string(grid.blockPos) + " " +
					               std::to_string(grid.endPos));
				    }
			    }
			    return 0;
		    },
		    g_caseTimeoutSeconds, size_t(64) << 30);
		ASSERT_EQ(written.exitCode, 0) << written.describe();

		std::vector<FileLayout> layouts;
		for (const std::string &line : written.lines)
		{
			std::istringstream fields(line);
			std::string kind;
			fields >> kind;
			if (kind == "layout")
			{
				layouts.emplace_back();
				fields >> layouts.back().size >> layouts.back().headerEnd;
			}
			else if (kind == "grid")
			{
				GridLayout grid;
				fields >> grid.gridPos >> grid.blockPos >> grid.endPos;
				layouts.back().grids.push_back(grid);
			}
		}
		ASSERT_EQ(layouts.size(), 2u);

		for (const auto &[label, fileName] :
		     {std::pair<std::string, std::string>{"compressed", compressed}, {"uncompressed", uncompressed}})
		{
			SourceFile source{label, fileName, readBytes(fileName), layouts[m_sources.size()], std::string()};
			ASSERT_EQ(source.layout.size, static_cast<int64_t>(source.bytes.size()));
			ASSERT_EQ(source.layout.grids.size(), 2u);

			// The probe itself must find nothing wrong with an intact file.
			const ChildResult intact = runInChild([&] { return probeFile(fileName); }, g_caseTimeoutSeconds);
			ASSERT_EQ(intact.exitCode, Consistent) << intact.describe() << "\n" << ::testing::PrintToString(intact.lines);
			for (const std::string &line : intact.lines)
			{
				if (line.rfind("content ", 0) == 0)
				{
					source.content = line.substr(8);
				}
				else if (line.rfind("outcome ", 0) == 0)
				{
					EXPECT_EQ(line.substr(line.find(' ', 8) + 1), "all answers") << label << " " << line;
				}
			}
			ASSERT_FALSE(source.content.empty()) << label;
			m_sources.push_back(std::move(source));
		}
	}

	// Runs each case in its own child, which writes the damaged file, probes it and removes it.
	// Returns each case's outcome.
	std::vector<std::string> runDamaged(const SourceFile &source, const std::vector<Damage> &cases, Tally &tally)
	{
		std::vector<std::function<int()>> bodies;
		std::vector<std::string> fileNames;
		for (size_t i = 0; i < cases.size(); ++i)
		{
			fileNames.push_back(m_directory.file(source.label + "-" + std::to_string(i) + ".vdb"));
		}
		for (size_t i = 0; i < cases.size(); ++i)
		{
			bodies.push_back(
			    [&, i]
			    {
				    writeBytes(fileNames[i], cases[i].apply(source.bytes));
				    const int status = probeFile(fileNames[i]);
				    std::remove(fileNames[i].c_str());
				    return status;
			    });
		}
		const std::vector<ChildResult> results = runInChildren(bodies, g_caseTimeoutSeconds, parallelJobs());
		std::vector<std::string> outcomes;
		for (size_t i = 0; i < cases.size(); ++i)
		{
			std::remove(fileNames[i].c_str());
			outcomes.push_back(tally.add(source.label + " " + cases[i].name(), results[i], source.content));
		}
		return outcomes;
	}

	TemporaryDirectory m_directory;
	std::vector<SourceFile> m_sources;
};

// Every length through the header, the grid descriptors and the start of each grid's metadata
// and transform; every length around where each grid's topology and buffers start and end; a
// spread of lengths elsewhere. The uncompressed file differs only in its topology and buffers.
std::vector<int64_t> truncationLengths(const FileLayout &layout, bool dense)
{
	std::set<int64_t> lengths;
	const auto addRange = [&](int64_t from, int64_t to, int64_t step)
	{
		for (int64_t length = std::max<int64_t>(from, 0); length < std::min(to, layout.size); length += step)
		{
			lengths.insert(length);
		}
	};
	addRange(0, layout.headerEnd, g_denseStep);
	for (const GridLayout &grid : layout.grids)
	{
		addRange(grid.gridPos - 64, grid.gridPos + 400, (dense ? 1 : 7) * g_denseStep);
		addRange(grid.blockPos - 16, grid.blockPos + 64, g_denseStep);
		addRange(grid.endPos - 8, grid.endPos + 1, g_denseStep);
	}
	addRange(0, layout.size, std::max<int64_t>(layout.size / 200, 1));
	return std::vector<int64_t>(lengths.begin(), lengths.end());
}

TEST_F(BadFileTest, TruncatedFilesAreRefusedOrReadConsistently)
{
	for (const SourceFile &source : m_sources)
	{
		Tally tally("truncated " + source.label);
		std::vector<Damage> cases;
		for (int64_t length : truncationLengths(source.layout, source.label == "compressed"))
		{
			cases.push_back(Damage{length});
		}
		runDamaged(source, cases, tally);
		tally.print();
	}
}

TEST_F(BadFileTest, FilesWithAFlippedByteAreRefusedOrReadConsistently)
{
	std::mt19937 random(20240611u);
	for (const SourceFile &source : m_sources)
	{
		Tally tally("flipped byte " + source.label);
		// Half the positions anywhere, half in the parts that steer the reader: the header, the
		// descriptors, each grid's metadata, transform and first topology bytes, and its first
		// buffers.
		std::vector<std::pair<int64_t, int64_t>> structural = {{0, source.layout.headerEnd}};
		for (const GridLayout &grid : source.layout.grids)
		{
			structural.emplace_back(grid.gridPos - 16, std::min(grid.gridPos + 1024, grid.blockPos));
			structural.emplace_back(grid.blockPos, std::min(grid.blockPos + 256, grid.endPos));
		}
		std::uniform_int_distribution<int64_t> anywhere(0, source.layout.size - 1);
		std::uniform_int_distribution<size_t> region(0, structural.size() - 1);
		std::uniform_int_distribution<int> mask(1, 255);

		std::vector<Damage> cases;
		for (int i = 0; i < g_flippedBytes; ++i)
		{
			int64_t position = anywhere(random);
			if (i % 2)
			{
				const auto &[from, to] = structural[region(random)];
				position = std::uniform_int_distribution<int64_t>(std::max<int64_t>(from, 0), to - 1)(random);
			}
			cases.push_back(Damage{source.layout.size, position, mask(random)});
		}
		runDamaged(source, cases, tally);
		tally.print();
	}
}

//////////////////////////////////////////////////////////////////////////
// Files that are no OpenVDB file at all
//////////////////////////////////////////////////////////////////////////

struct NotAVDBFile
{
	const char *name;
	// Makes the file (or not) and returns true when the child must read it as an unprivileged user.
	bool (*make)(const std::string &fileName);
};

const NotAVDBFile g_notVDBFiles[] = {
    {"ZeroLength", [](const std::string &f) { return writeText(f, ""), false; }},
    {"Directory", [](const std::string &f) { return std::filesystem::create_directory(f), false; }},
    {"Missing", [](const std::string &) { return false; }},
    {"Text", [](const std::string &f) { return writeText(f, "This is not an OpenVDB file.\nNor is this line.\n"), false; }},
    {"Unreadable",
     [](const std::string &f)
     {
	     writeVDB(f, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(3), 1.0f)});
	     ::chmod(f.c_str(), 0);
	     return ::geteuid() == 0;
     }},
};

void PrintTo(const NotAVDBFile &kind, std::ostream *out)
{
	*out << kind.name;
}

class NotAVDBFileTest : public ::testing::TestWithParam<NotAVDBFile>
{
  protected:
	TemporaryDirectory m_directory;
};

TEST_P(NotAVDBFileTest, IsRefusedWithAnExceptionByBothLayers)
{
	const std::string fileName = m_directory.file("x.vdb");
	const NotAVDBFile &kind = GetParam();
	bool dropPrivileges = false;
	const ChildResult made = runInChild([&] { return kind.make(fileName) ? 1 : 0; }, g_caseTimeoutSeconds);
	ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 1) << made.describe();
	dropPrivileges = made.exitCode == 1;
	if (dropPrivileges)
	{
		// Root reads any file; an unprivileged user must get in as far as the file itself.
		ASSERT_EQ(::chmod(m_directory.path().c_str(), 0711), 0);
	}

	const ChildResult result = runInChild(
	    [&]
	    {
		    if (dropPrivileges)
		    {
			    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
			    {
				    return 101;
			    }
			    // Stays traceable for the leak checker, as it was before.
			    ::prctl(PR_SET_DUMPABLE, 1);
		    }
		    return probeFile(fileName);
	    },
	    g_caseTimeoutSeconds);

	Tally tally(std::string("not a VDB file ") + kind.name);
	tally.add("x.vdb", result);
	tally.print();
	ASSERT_EQ(result.exitCode, Consistent) << result.describe();
	for (const std::string &line : result.lines)
	{
		if (line.rfind("outcome ", 0) == 0)
		{
			EXPECT_NE(line.find(" open: "), std::string::npos) << line;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAVDBFileTest, ::testing::ValuesIn(g_notVDBFiles),
                         [](const ::testing::TestParamInfo<NotAVDBFile> &info) { return std::string(info.param.name); });

} // namespace
