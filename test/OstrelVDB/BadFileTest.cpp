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
#include <limits>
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
#include "io/FileScan.h"
#include "OpenFiles.h"
#include "PointsTestFiles.h"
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
const size_t g_craftedStride = 3;
#else
const int64_t g_denseStep = 1;
const int g_flippedBytes = 300;
const size_t g_craftedStride = 1;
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

// A truncation, or a truncation-free copy with one byte changed or one field overwritten.
struct Damage
{
	int64_t length;
	int64_t position = -1;
	int mask = 0;
	int64_t overwrite = -1;
	int width = 0;
	int64_t value = 0;

	std::string apply(const std::string &bytes) const
	{
		std::string result = bytes.substr(0, static_cast<size_t>(length));
		if (position >= 0)
		{
			result[static_cast<size_t>(position)] = static_cast<char>(result[static_cast<size_t>(position)] ^ mask);
		}
		if (overwrite >= 0)
		{
			std::memcpy(&result[static_cast<size_t>(overwrite)], &value, static_cast<size_t>(width));
		}
		return result;
	}

	std::string name() const
	{
		if (overwrite >= 0)
		{
			return std::to_string(width) + " bytes at " + std::to_string(overwrite) + " set to " + std::to_string(value);
		}
		return position < 0 ? "truncated to " + std::to_string(length) + " bytes"
		                    : "byte " + std::to_string(position) + " xor " + std::to_string(mask);
	}
};

// Runs each case in its own child, which writes the damaged file, probes it and removes it.
std::vector<ChildResult> runDamagedCases(const TemporaryDirectory &directory, const std::string &label, const std::string &bytes,
                                         const std::vector<Damage> &cases, int (*probe)(const std::string &fileName))
{
	std::vector<std::function<int()>> bodies;
	std::vector<std::string> fileNames;
	for (size_t i = 0; i < cases.size(); ++i)
	{
		fileNames.push_back(directory.file(label + "-" + std::to_string(i) + ".vdb"));
	}
	for (size_t i = 0; i < cases.size(); ++i)
	{
		bodies.push_back(
		    [&, i]
		    {
			    writeBytes(fileNames[i], cases[i].apply(bytes));
			    const int status = probe(fileNames[i]);
			    std::remove(fileNames[i].c_str());
			    return status;
		    });
	}
	const std::vector<ChildResult> results = runInChildren(bodies, g_caseTimeoutSeconds, parallelJobs());
	for (const std::string &fileName : fileNames)
	{
		std::remove(fileName.c_str());
	}
	return results;
}

// A narrow-band sphere of a few thousand voxels and a small fog box, both inside one octant so
// that the file stays small.
openvdb::GridPtrVec sphereAndFog()
{
	initializeOpenVDB();
	openvdb::FloatGrid::Ptr sphere =
	    openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(4.0f, openvdb::Vec3f(8.0f, 8.0f, 8.0f), 0.5f, 2.0f);
	sphere->setName("sphere");
	openvdb::FloatGrid::Ptr fog = makeBoxGrid("fog", 0.25, openvdb::Coord(1, 2, 3), openvdb::Coord(10, 9, 8), 0.5f);
	fog->setGridClass(openvdb::GRID_FOG_VOLUME);
	fog->insertMeta("label", openvdb::StringMetadata("a fog box"));
	return {sphere, fog};
}

void writeUncompressed(const std::string &fileName, const openvdb::GridPtrVec &grids)
{
	openvdb::io::File file(fileName);
	file.setCompression(openvdb::io::COMPRESS_NONE);
	file.write(grids);
	file.close();
}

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
			    writeVDB(compressed, sphereAndFog());
			    writeUncompressed(uncompressed, sphereAndFog());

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

	// Returns each case's outcome.
	std::vector<std::string> runDamaged(const SourceFile &source, const std::vector<Damage> &cases, Tally &tally)
	{
		const std::vector<ChildResult> results = runDamagedCases(m_directory, source.label, source.bytes, cases, &probeFile);
		std::vector<std::string> outcomes;
		for (size_t i = 0; i < cases.size(); ++i)
		{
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
// Outcomes by phase, pinned
//////////////////////////////////////////////////////////////////////////

// A: open and bound. B: the first read of every grid. C: every voxel touched, every grid edited
// in a copy and the copy hashed. A phase that throws ends the case; a crash or a hang belongs
// to the last phase started (destroying the object is part of it).
const char *const g_phases[] = {"A", "B", "C"};
const char *const g_outcomes[] = {"ok", "exception", "out of memory", "crash", "hang", "opened empty"};

template <typename LeafT> void touchLeaf(const LeafT &leaf)
{
	leaf.buffer().data();
}

void touchLeaf(const openvdb::points::PointDataTree::LeafNodeType &leaf)
{
	leaf.buffer().data();
	for (size_t i = 0; i < leaf.attributeSet().size(); ++i)
	{
		leaf.attributeArray(i).loadData();
	}
}

template <typename GridT> void touchVoxels(const GridT &grid)
{
	for (auto leaf = grid.tree().cbeginLeaf(); leaf; ++leaf)
	{
		touchLeaf(*leaf);
	}
}

using TouchedGridTypes = openvdb::GridTypes::Append<openvdb::points::PointDataGrid>;

void reportFailure(const char *phase, const std::exception &e)
{
	const bool memory = dynamic_cast<const std::bad_alloc *>(&e) != nullptr;
	reportLine(std::string("phase ") + phase + (memory ? " out of memory" : " exception ") + (memory ? "" : typeName(typeid(e))));
	reportLine(std::string("message ") + phase + " " + std::string(e.what()).substr(0, 200));
}

int probePhases(const std::string &fileName)
{
	tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
	Ostrel::MessageHandler::Scope quiet(std::make_shared<Ostrel::CapturingMessageHandler>());
	{
		OstrelVDB::VDBObjectPtr object;
		std::vector<std::string> names;
		try
		{
			reportLine("start A");
			object = new OstrelVDB::VDBObject(fileName);
			object->bound();
			names = object->gridNames();
			reportLine("phase A ok " + std::to_string(names.size()));
		}
		catch (const std::exception &e)
		{
			reportFailure("A", e);
		}
		std::vector<openvdb::GridBase::ConstPtr> grids;
		if (object)
		{
			try
			{
				reportLine("start B");
				const OstrelVDB::VDBObject &constObject = *object;
				for (const std::string &name : names)
				{
					grids.push_back(constObject.findGrid(name));
				}
				reportLine("phase B ok");
			}
			catch (const std::exception &e)
			{
				object.reset();
				reportFailure("B", e);
			}
		}
		if (object)
		{
			try
			{
				reportLine("start C");
				for (const openvdb::GridBase::ConstPtr &grid : grids)
				{
					grid->apply<TouchedGridTypes>([](const auto &typed) { touchVoxels(typed); });
				}
				OstrelVDB::VDBObjectPtr copy = object->copy();
				for (const std::string &name : names)
				{
					copy->findGrid(name);
				}
				copy->hash();
				reportLine("phase C ok");
			}
			catch (const std::exception &e)
			{
				reportFailure("C", e);
			}
		}
	}
	reportLine("done");
	return 0;
}

// The kernel's end for a child that took too much memory (under a sanitizer, whose allocator
// ignores the data limit): SIGKILL, with no stack written.
bool killedForMemory(const ChildResult &result)
{
	return result.signal == SIGKILL && result.frames.empty();
}

// Counts per phase and outcome, over one kind of damage to one file.
struct PhaseCounts
{
	std::map<std::pair<std::string, std::string>, size_t> counts;
	std::map<std::pair<std::string, std::string>, std::string> examples;
	std::vector<std::string> stacks;

	void add(const std::string &caseName, const ChildResult &result, size_t intactGrids)
	{
		std::string lastStarted;
		std::map<std::string, std::string> outcome;
		for (const std::string &line : result.lines)
		{
			if (line.rfind("start ", 0) == 0)
			{
				lastStarted = line.substr(6);
			}
			else if (line.rfind("phase ", 0) == 0)
			{
				const std::string phase = line.substr(6, 1);
				std::string what = line.substr(8);
				if (what.rfind("ok ", 0) == 0)
				{
					what = (what == "ok 0" && intactGrids > 0) ? "opened empty" : "ok";
				}
				else if (what.rfind("exception", 0) == 0)
				{
					what = "exception";
				}
				outcome[phase] = what;
			}
		}
		if (result.crashed || result.timedOut || result.exitCode != 0)
		{
			outcome[lastStarted.empty() ? "A" : lastStarted] = result.timedOut           ? "hang"
			                                                   : killedForMemory(result) ? "out of memory"
			                                                                             : "crash";
		}
		for (const auto &[phase, what] : outcome)
		{
			++counts[{phase, what}];
			examples.emplace(std::make_pair(phase, what), caseName);
			if ((what == "crash" || what == "hang") && stacks.size() < 3)
			{
				stacks.push_back(caseName + ": " + result.describe());
			}
		}
	}

	size_t count(const std::string &phase, const std::string &what) const
	{
		const auto it = counts.find({phase, what});
		return it == counts.end() ? 0 : it->second;
	}

	void merge(const PhaseCounts &other)
	{
		for (const auto &[key, n] : other.counts)
		{
			counts[key] += n;
			examples.emplace(key, other.examples.at(key));
		}
		for (const std::string &stack : other.stacks)
		{
			if (stacks.size() < 6)
			{
				stacks.push_back(stack);
			}
		}
	}

	std::string table() const
	{
		std::ostringstream s;
		for (const char *phase : g_phases)
		{
			s << "    " << phase << ":";
			for (const char *what : g_outcomes)
			{
				if (const size_t n = count(phase, what))
				{
					s << " " << what << " " << n << ";";
				}
			}
			s << "\n";
		}
		return s.str();
	}
};

struct SweepSource
{
	std::string label;
	std::string fileName;
	std::string bytes;
	OstrelVDB::FileScan scan;
	std::vector<std::pair<int64_t, int>> fields; // position and width of lengths, counts and offsets
};

// The lengths, counts and offsets of an intact file, found by parsing its metadata maps.
void metadataFields(const std::string &bytes, int64_t pos, std::vector<std::pair<int64_t, int>> &fields, int64_t &end)
{
	const auto u32 = [&](int64_t at)
	{
		uint32_t v;
		std::memcpy(&v, &bytes[size_t(at)], 4);
		return v;
	};
	const uint32_t count = u32(pos);
	fields.emplace_back(pos, 4);
	pos += 4;
	for (uint32_t i = 0; i < count; ++i)
	{
		fields.emplace_back(pos, 4);
		pos += 4 + u32(pos);
		const uint32_t typeLength = u32(pos);
		const std::string typeName = bytes.substr(size_t(pos + 4), typeLength);
		fields.emplace_back(pos, 4);
		pos += 4 + typeLength;
		fields.emplace_back(pos, 4);
		const uint32_t size = u32(pos);
		if (typeName == "__delayedload" && size >= 12)
		{
			// Its leaf count, its mask chunk's size and that chunk's blosc header.
			fields.emplace_back(pos + 4, 4);
			fields.emplace_back(pos + 8, 4);
			if (u32(pos + 8) >= 16)
			{
				fields.emplace_back(pos + 12 + 4, 4);
				fields.emplace_back(pos + 12 + 12, 4);
			}
		}
		pos += 4 + size;
	}
	end = pos;
}

std::vector<std::pair<int64_t, int>> structuralFields(const std::string &bytes, const OstrelVDB::FileScan &scan)
{
	std::vector<std::pair<int64_t, int>> fields;
	int64_t end = 0;
	metadataFields(bytes, 57, fields, end);
	fields.emplace_back(end, 4); // the grid count
	for (const OstrelVDB::GridScan &grid : scan.grids)
	{
		int64_t pos = grid.descriptorPos;
		for (int i = 0; i < 3; ++i)
		{
			uint32_t length;
			std::memcpy(&length, &bytes[size_t(pos)], 4);
			fields.emplace_back(pos, 4);
			pos += 4 + length;
		}
		for (int i = 0; i < 3; ++i)
		{
			fields.emplace_back(pos + 8 * i, 8);
		}
		pos += 24;
		fields.emplace_back(pos, 4); // compression
		metadataFields(bytes, pos + 4, fields, end);
		fields.emplace_back(end, 4); // the map's name
		if (grid.instanceParent.empty())
		{
			// The root's buffer count, then (after a 4-byte background) its tile and child
			// counts and the first key.
			const int64_t root = grid.topologyPos;
			fields.emplace_back(root, 4);
			fields.emplace_back(root + 8, 4);
			fields.emplace_back(root + 12, 4);
			fields.emplace_back(root + 16, 4);
			fields.emplace_back(root + 16 + 12 + 8192 + 1, 8); // the first upper node's chunk size
			if (grid.typeName == "Tree_ptdataidx32_5_4_3" && grid.blockPos > 0)
			{
				// The pass count and the first leaf's offset size.
				fields.emplace_back(grid.blockPos, 4);
			}
			else if (grid.blockPos > 0 && grid.blockPos + 80 < int64_t(bytes.size()))
			{
				fields.emplace_back(grid.blockPos + 65, 8); // the first leaf's chunk size
			}
		}
	}
	return fields;
}

std::vector<Damage> craftedCorruptions(const SweepSource &source)
{
	std::vector<Damage> cases;
	const int64_t size = int64_t(source.bytes.size());
	for (const auto &[pos, width] : source.fields)
	{
		if (pos < 0 || pos + width > size)
		{
			continue;
		}
		int64_t value = 0;
		std::memcpy(&value, &source.bytes[size_t(pos)], size_t(width));
		const std::vector<int64_t> values =
		    width == 4 ? std::vector<int64_t>{0x7fffffff, 0xffffffff, 0x80000000, 0x10000, value + 1, value - 1}
		               : std::vector<int64_t>{size + 1, -1, 0, std::numeric_limits<int64_t>::max(), value + 1, value - 1};
		for (size_t i = 0; i < values.size(); i += g_craftedStride)
		{
			const int64_t v = values[i];
			Damage damage{size};
			damage.overwrite = pos;
			damage.width = width;
			damage.value = v;
			cases.push_back(damage);
		}
	}
	return cases;
}

// Lengths through the header, the descriptors and each grid's metadata and transform; around
// every offset; evenly spaced through the rest.
std::vector<Damage> sweepTruncations(const SweepSource &source, int64_t step)
{
	std::set<int64_t> lengths;
	const int64_t size = int64_t(source.bytes.size());
	const auto addRange = [&](int64_t from, int64_t to, int64_t by)
	{
		for (int64_t length = std::max<int64_t>(from, 0); length < std::min(to, size); length += by)
		{
			lengths.insert(length);
		}
	};
	addRange(0, source.scan.grids.empty() ? size : source.scan.grids[0].descriptorPos + 64, step);
	for (const OstrelVDB::GridScan &grid : source.scan.grids)
	{
		addRange(grid.descriptorPos - 8, grid.topologyPos + 64, step);
		for (const int64_t offset : {grid.gridPos, grid.blockPos, grid.endPos, grid.topologyPos})
		{
			if (offset > 0)
			{
				addRange(offset - 64, offset + 65, step);
			}
		}
	}
	addRange(0, size, std::max<int64_t>(size / 200, 1));
	std::vector<Damage> cases;
	for (const int64_t length : lengths)
	{
		cases.push_back(Damage{length});
	}
	return cases;
}

std::vector<Damage> seededFlips(const SweepSource &source, int count)
{
	std::mt19937 random(20261221u);
	std::uniform_int_distribution<int64_t> anywhere(0, int64_t(source.bytes.size()) - 1);
	std::uniform_int_distribution<int> mask(1, 255);
	std::vector<Damage> cases;
	for (int i = 0; i < count; ++i)
	{
		cases.push_back(Damage{int64_t(source.bytes.size()), anywhere(random), mask(random)});
	}
	return cases;
}

// The counts a sweep may reach at most: lowered as the validation improves, never raised.
struct Pin
{
	const char *phase;
	const char *outcome;
	size_t most;
};

// Without the validation this sweep gave A: 5289 out of memory, 388 opened empty; B: 79 out of
// memory, 18 crashes, 31 hangs; C: 34 crashes. The validation left C at 12 to 18 crashes, all
// OpenVDB's LeafBuffer fault when a damaged chunk fails to load (see README); the first access
// now keeps such grids instead of destroying them, which takes C to none. The one B out of
// memory left was a points grid's leaf buffers. With the points files that have attributes,
// before the points walk the sweep gave B 2 out of memory and 2 crashes (an assert of OpenVDB's
// and a SIGSEGV), C 2 crashes (SIGSEGV); after it none.
const Pin g_pins[] = {
    {"A", "out of memory", 0}, {"A", "crash", 0}, {"A", "hang", 0},          {"A", "opened empty", 0}, {"B", "out of memory", 0},
    {"B", "crash", 0},         {"B", "hang", 0},  {"C", "out of memory", 0}, {"C", "crash", 0},        {"C", "hang", 0},
};

bool bigSweep()
{
	const char *value = std::getenv("OSTRELVDB_BIG_SWEEP");
	return value && *value && std::string(value) != "0";
}

class PhaseSweepTest : public ::testing::Test
{
  protected:
	bool writeSources()
	{
		const std::string python = m_directory.file("write.py");
		writeText(python, "import pyopenvdb as vdb, sys\n"
		                  "ls = vdb.createLevelSetSphere(radius=2.0, voxelSize=0.1)\n"
		                  "ls.name = 'surface'\n"
		                  "vdb.write(sys.argv[1], grids=[ls])\n"
		                  "v = vdb.Vec3SGrid()\n"
		                  "v.name = 'velocity'\n"
		                  "v.fill((0, 0, 0), (19, 9, 9), (1, 2, 3))\n"
		                  "b = vdb.BoolGrid()\n"
		                  "b.name = 'flags'\n"
		                  "b.fill((0, 0, 0), (20, 3, 3), True)\n"
		                  "f = vdb.FloatGrid()\n"
		                  "f.name = 'density'\n"
		                  "f.fill((0, 0, 0), (10, 10, 30), 0.5)\n"
		                  "f['note'] = 'seven kinds'\n"
		                  "f['count'] = 3\n"
		                  "f['ratio'] = 0.5\n"
		                  "f['on'] = True\n"
		                  "f['where'] = (1, 2, 3)\n"
		                  "f['direction'] = (0.5, 1.5, 2.5)\n"
		                  "f['big'] = 2**40\n"
		                  "vdb.write(sys.argv[2], grids=[f, v, b], metadata={'frame': 7, 'artist': 'x'})\n");
		const std::string levelSet = m_directory.file("pyopenvdb-level-set.vdb");
		const std::string multi = m_directory.file("pyopenvdb-multi.vdb");
		const std::string fog = m_directory.file("vdb_tool-fog.vdb");
		const bool python3 = std::system(("/usr/bin/python3 " + python + " " + levelSet + " " + multi + " >/dev/null 2>&1").c_str()) == 0;
		const bool tool = std::system(("vdb_tool -sphere d=24 r=1 -ls2fog -write " + fog + " >/dev/null 2>&1").c_str()) == 0;

		const std::string uncompressed = m_directory.file("uncompressed.vdb");
		const std::string points = m_directory.file("points.vdb");
		const std::string pointsBlosc = m_directory.file("points-attributes-blosc.vdb");
		const std::string pointsZip = m_directory.file("points-attributes-zip.vdb");
		const std::string instanced = m_directory.file("instanced.vdb");
		const ChildResult written = runInChild(
		    [&]
		    {
			    const openvdb::GridPtrVec grids = sphereAndFog();
			    writeUncompressed(uncompressed, grids);
			    writeVDB(points, {makePointsGrid("points", 300)});
			    // Every codec, groups, strings and a leaf without points; paged under blosc, and
			    // each array a buffer of its own under zip, beside a leaf without attributes.
			    writeVDB(pointsBlosc, {makePointsGridWithAttributes("points", 150, 0, ExtraLeaf::EmptySharingTheDescriptor)});
			    openvdb::io::File zip(pointsZip);
			    zip.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
			    zip.write({makePointsGridWithAttributes("points", 150, 0, ExtraLeaf::EmptyWithoutAttributes)});
			    zip.close();

			    openvdb::FloatGrid::Ptr sphere = openvdb::gridPtrCast<openvdb::FloatGrid>(grids[0]);
			    openvdb::FloatGrid::Ptr instance = sphere->copy();
			    instance->setName("instance");
			    instance->setTransform(openvdb::math::Transform::createLinearTransform(2.0));
			    writeVDB(instanced, {sphere, instance});
			    return 0;
		    },
		    g_caseTimeoutSeconds, size_t(64) << 30);
		if (written.exitCode != 0)
		{
			ADD_FAILURE() << written.describe();
			return false;
		}
		std::vector<std::pair<std::string, std::string>> files;
		if (python3)
		{
			files.emplace_back("pyopenvdb level set", levelSet);
			files.emplace_back("pyopenvdb multi-grid", multi);
		}
		if (tool)
		{
			files.emplace_back("vdb_tool fog", fog);
		}
		files.emplace_back("uncompressed two-grid", uncompressed);
		files.emplace_back("points", points);
		files.emplace_back("points with attributes, blosc", pointsBlosc);
		files.emplace_back("points with attributes, zip", pointsZip);
		files.emplace_back("instanced", instanced);

		// Registers the types the scan looks up; starts no thread.
		initializeOpenVDB();
		for (const auto &[label, fileName] : files)
		{
			SweepSource source{label, fileName, readBytes(fileName), OstrelVDB::FileScan(), {}};
			const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
			source.scan = OstrelVDB::scanFile(fd, fileName);
			::close(fd);
			source.fields = structuralFields(source.bytes, source.scan);
			m_sources.push_back(std::move(source));
		}
		return python3 && tool;
	}

	TemporaryDirectory m_directory;
	std::vector<SweepSource> m_sources;
};

TEST_F(PhaseSweepTest, DamagedFilesEndInCleanErrorsPhaseByPhase)
{
	const bool everySource = writeSources();
	const bool big = bigSweep();
	const int64_t step = big ? 1 : g_denseStep;
	const int flips = big ? 3000 : g_flippedBytes / 3;

	PhaseCounts total;
	std::ostringstream report;
	for (const SweepSource &source : m_sources)
	{
		// The intact file answers every phase.
		const ChildResult intact = runInChild([&] { return probePhases(source.fileName); }, g_caseTimeoutSeconds);
		PhaseCounts intactCounts;
		intactCounts.add(source.label, intact, source.scan.grids.size());
		ASSERT_EQ(intactCounts.count("C", "ok"), 1u) << source.label << ": " << intact.describe() << ::testing::PrintToString(intact.lines);

		const std::pair<const char *, std::vector<Damage>> kinds[] = {
		    {"truncated", sweepTruncations(source, step)},
		    {"crafted", craftedCorruptions(source)},
		    {"flipped", seededFlips(source, flips)},
		};
		for (const auto &[kind, cases] : kinds)
		{
			const std::vector<ChildResult> results = runDamagedCases(m_directory, "case", source.bytes, cases, &probePhases);
			PhaseCounts counts;
			for (size_t i = 0; i < cases.size(); ++i)
			{
				counts.add(source.label + " " + cases[i].name(), results[i], source.scan.grids.size());
				if ((results[i].crashed || results[i].timedOut) && results[i].owner != "openvdb" && !killedForMemory(results[i]))
				{
					ADD_FAILURE() << source.label << " " << cases[i].name() << ": " << results[i].describe();
				}
			}
			report << "  " << source.label << ", " << kind << " (" << cases.size() << " cases)\n" << counts.table();
			total.merge(counts);
		}
	}
	std::cout << "[phase sweep]\n" << report.str() << "  total\n" << total.table();
	for (const auto &[key, example] : total.examples)
	{
		if (key.second != "ok" && key.second != "exception")
		{
			std::cout << "  e.g. " << key.first << " " << key.second << ": " << example << "\n";
		}
	}
	for (const std::string &stack : total.stacks)
	{
		std::cout << "  " << stack << "\n";
	}
	std::cout << std::flush;

	// Pinned for the default sweep over every source, without a sanitizer.
#if !defined(OSTRELVDB_TEST_SANITIZED)
	const bool sanitized = false;
#else
	const bool sanitized = true;
#endif
	const bool pinned = everySource && !big && !sanitized;
	for (const Pin &pin : g_pins)
	{
		const size_t n = total.count(pin.phase, pin.outcome);
		if (pinned)
		{
			EXPECT_LE(n, pin.most) << "phase " << pin.phase << " " << pin.outcome << ": more than pinned";
		}
		if (pinned && n < pin.most)
		{
			std::cout << "phase " << pin.phase << " " << pin.outcome << ": " << n << ", below its pin of " << pin.most
			          << "; lower the pin\n";
		}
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
