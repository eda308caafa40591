// A file that cannot be opened: OstrelVDB::FileOpenError, an openvdb::IoError that carries the
// errno and the file's name, with the message of the plain error.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "OstrelVDB/FileOpenError.h"
#include "OstrelVDB/VDBObject.h"

namespace
{

// Gives each test a temporary folder of its own and opens names in it that are missing, not
// regular files, or hold no valid data. Tests of the exact error go through openError, which hands
// back a copy of what the constructor threw; the others catch it themselves, since they need a
// child process or care about which type arrives.
class FileOpenErrorTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// A writable array, because mkdtemp replaces the six X characters in place.
		char pattern[] = "/tmp/FileOpenErrorTest.XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		m_folder = pattern;
	}
	void TearDown() override { std::filesystem::remove_all(m_folder); }

	// The error of opening the name, which must be a FileOpenError.
	static OstrelVDB::FileOpenError openError(const std::string &fileName)
	{
		try
		{
			OstrelVDB::VDBObject object(fileName);
		}
		catch (const OstrelVDB::FileOpenError &e)
		{
			return e;
		}
		ADD_FAILURE() << "no FileOpenError for " << fileName;
		// Reached only after the failure is recorded. FAIL cannot be used in a function that
		// returns a value, so the caller gets errno 0 and empty names to compare.
		return OstrelVDB::FileOpenError("", 0, "");
	}

	std::string m_folder;
};

TEST_F(FileOpenErrorTest, MissingFileCarriesEnoentAndTheName)
{
	const std::string name = m_folder + "/missing.vdb";
	const OstrelVDB::FileOpenError e = openError(name);
	EXPECT_EQ(e.errorNumber(), ENOENT);
	EXPECT_EQ(e.fileName(), name);
	EXPECT_STREQ(e.what(), ("IoError: could not open file \"" + name + "\": No such file or directory").c_str());
}

TEST_F(FileOpenErrorTest, DirectoryCarriesEisdir)
{
	const OstrelVDB::FileOpenError e = openError(m_folder);
	EXPECT_EQ(e.errorNumber(), EISDIR);
	// Unlike for a missing file, the message does not include the system's text for the errno.
	EXPECT_STREQ(e.what(), ("IoError: \"" + m_folder + "\": is not a regular file").c_str());
}

TEST_F(FileOpenErrorTest, FifoIsRefusedWithoutWaitingForAWriter)
{
	// In a child: opening a FIFO for reading would otherwise wait for a writer for ever.
	const std::string name = m_folder + "/pipe.vdb";
	ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
	const OstrelVDBTest::ChildResult result = OstrelVDBTest::runInChild(
	    [&]
	    {
		    try
		    {
			    OstrelVDB::VDBObject object(name);
		    }
		    catch (const openvdb::IoError &e)
		    {
			    // Exit code 0 means the exact message, 2 another IoError, and 1 below that the
			    // open succeeded.
			    return std::string(e.what()) == "IoError: \"" + name + "\": is not a regular file" ? 0 : 2;
		    }
		    return 1;
	    },
	    10);
	EXPECT_FALSE(result.timedOut) << "the open waited for a writer";
	EXPECT_EQ(result.exitCode, 0);
}

TEST_F(FileOpenErrorTest, CallersOfThePlainErrorStillCatchIt)
{
	EXPECT_THROW(OstrelVDB::VDBObject(m_folder + "/missing.vdb"), openvdb::IoError);
}

TEST_F(FileOpenErrorTest, DamagedFileIsAPlainIoError)
{
	const std::string name = m_folder + "/damaged.vdb";
	// The temporary stream is closed at the end of this statement, so all 100 bytes are in the
	// file before it is opened.
	std::ofstream(name) << std::string(100, 'x');
	try
	{
		OstrelVDB::VDBObject object(name);
		FAIL() << "opened a damaged file";
	}
	catch (const OstrelVDB::FileOpenError &)
	{
		// This handler must precede the one for IoError, the base class, which would otherwise
		// take a FileOpenError and let the test pass.
		FAIL() << "a damaged file has no errno";
	}
	catch (const openvdb::IoError &e)
	{
		EXPECT_THAT(e.what(), ::testing::HasSubstr(name));
	}
}

} // namespace
