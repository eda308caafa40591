// Test helpers for crafted damage: a copy of a file with the damage applied, read in a forked
// child on one thread, and what the child said checked against the refusal expected.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/Exceptions.h>

#include <tbb/global_control.h>

#include "ChildProcess.h"
#include "FileProbe.h"
#include "VDBTestFiles.h"

namespace OstrelVDBTest
{

/// A damage made to a file whose layout is a Layout, and what its refusal says.
template <typename Layout> struct Damage
{
	const char *name;
	std::function<void(std::string &bytes, const Layout &layout)> apply;
	// What the IoError's message says.
	const char *message;
};

template <typename Layout> void PrintTo(const Damage<Layout> &damage, std::ostream *out)
{
	*out << damage.name;
}

/// A case's name in the test's name.
template <typename Layout> std::string damageName(const ::testing::TestParamInfo<Damage<Layout>> &info)
{
	return info.param.name;
}

/// The cases of one kind of damage, each with a folder of its own.
template <typename Layout> class DamageTest : public ::testing::TestWithParam<Damage<Layout>>
{
  protected:
	TemporaryDirectory m_directory;
};

/// The source's bytes with damage applied, written as "damaged.vdb" in the directory; its name.
template <typename Layout, typename Damage>
std::string writeDamagedCopy(const TemporaryDirectory &directory, const std::string &source, const Layout &layout, const Damage &damage)
{
	std::ifstream in(source, std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	damage(bytes, layout);
	const std::string damaged = directory.file("damaged.vdb");
	writeText(damaged, bytes);
	return damaged;
}

/// Runs read in a child on one TBB thread. The child reports a line for what ended read:
/// "IoError <message>", "other <type> <message>", or "no exception" when it returned; read may
/// report lines of its own first.
inline ChildResult readInChild(const std::function<void()> &read, unsigned timeoutSeconds)
{
	return runInChild(
	    [&]
	    {
		    tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
		    try
		    {
			    read();
			    reportLine("no exception");
		    }
		    catch (const openvdb::IoError &e)
		    {
			    reportLine(std::string("IoError ") + e.what());
		    }
		    catch (const std::exception &e)
		    {
			    reportLine("other " + typeName(typeid(e)) + " " + e.what());
		    }
		    return 0;
	    },
	    timeoutSeconds);
}

/// The child exited normally and every line it reported is one and the same short IoError,
/// naming the file and saying message.
inline void expectOneRefusal(const ChildResult &result, const std::string &fileName, const std::string &message)
{
	using ::testing::HasSubstr;
	ASSERT_EQ(result.exitCode, 0) << result.describe();
	ASSERT_GE(result.lines.size(), 1u);
	const std::string &line = result.lines[0];
	for (size_t i = 1; i < result.lines.size(); ++i)
	{
		EXPECT_EQ(result.lines[i], line);
	}
	EXPECT_THAT(line, HasSubstr("IoError"));
	EXPECT_THAT(line, HasSubstr(message));
	EXPECT_THAT(line, HasSubstr("\"" + fileName + "\""));
	EXPECT_LT(line.size(), 600u);
}

} // namespace OstrelVDBTest
