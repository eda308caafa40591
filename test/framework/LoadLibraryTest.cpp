/*
 * Checks that loading a shared library succeeds quietly, and that a failure throws an IOException
 * holding the loader's own text, for a missing file and for a file of the wrong format.
 */
#include "Ostrel/Exception.h"
#include "Ostrel/LoadLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace Ostrel;
using testing::AllOf;
using testing::HasSubstr;
using testing::ThrowsMessage;

TEST(LoadLibraryTest, LoadsASharedLibrary)
{
	EXPECT_NO_THROW(loadLibrary("libm.so.6"));
}

TEST(LoadLibraryTest, FailureCarriesTheLoadersText)
{
	EXPECT_THAT([] { loadLibrary("/nonexistent/libOstrelMissing.so"); },
	            ThrowsMessage<IOException>(AllOf(HasSubstr("/nonexistent/libOstrelMissing.so"), HasSubstr("No such file or directory"))));

	// A file that is no library.
	std::string dir = (std::filesystem::temp_directory_path() / "ostrel-load-XXXXXX").string();
	// mkdtemp writes the final name over the X characters in place, so dir holds the real path
	// only after this call.
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	const std::string notALibrary = dir + "/libNotALibrary.so";
	// The temporary stream closes at the end of the statement, so the text is on disk before the
	// load.
	std::ofstream(notALibrary) << "not a shared library\n";
	// The loader says "<file>: <reason>".
	EXPECT_THAT([&] { loadLibrary(notALibrary); }, ThrowsMessage<IOException>(HasSubstr(notALibrary + ": ")));
	std::filesystem::remove_all(dir);
}
