/*
 * Exercises an Archive held in memory as named values next to named subdirectories. The first test
 * writes, overwrites and reads back entries, and the second asks for absent names and a wrong
 * type, expecting an IOException that names the entry.
 */
#include "Ostrel/Archive.h"
#include "Ostrel/Exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Ostrel;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::ThrowsMessage;

TEST(ArchiveTest, ValuesAndSubdirectories)
{
	ArchivePtr archive(new Archive);
	archive->write("b", int64_t(2));
	archive->write("a", std::string("text"));
	archive->write("v", std::vector<double>{1.5, 2.5});
	// Names come back sorted rather than in the order b, a, v of writing, and "b" is listed once
	// although it was written twice.
	archive->write("b", int64_t(3)); // replaces
	EXPECT_THAT(archive->entryNames(), ElementsAre("a", "b", "v"));
	EXPECT_EQ(archive->read<int64_t>("b"), 3);
	EXPECT_EQ(archive->read<std::string>("a"), "text");
	EXPECT_THAT(archive->read<std::vector<double>>("v"), ElementsAre(1.5, 2.5));
	EXPECT_TRUE(archive->hasEntry("a"));
	EXPECT_FALSE(archive->hasEntry("c"));

	const ArchivePtr sub = archive->subdirectory("sub", true);
	EXPECT_EQ(archive->subdirectory("sub", true), sub) << "an existing subdirectory is returned, not replaced";
	EXPECT_EQ(archive->subdirectory("sub", false), sub);
	EXPECT_TRUE(archive->hasSubdirectory("sub"));
	EXPECT_THAT(archive->subdirectoryNames(), ElementsAre("sub"));
	EXPECT_FALSE(archive->hasEntry("sub")) << "values and subdirectories are separate";
}

TEST(ArchiveTest, AbsentOrMistypedEntriesThrow)
{
	ArchivePtr archive(new Archive);
	archive->write("n", int64_t(1));
	const Archive &constArchive = *archive;

	// The const look-up answers null for an absent name, while the non-const one with false
	// throws.
	EXPECT_EQ(constArchive.subdirectory("absent"), nullptr);
	EXPECT_FALSE(archive->hasSubdirectory("absent")) << "a const look-up makes nothing";
	EXPECT_THAT([&] { archive->subdirectory("absent", false); }, ThrowsMessage<IOException>(HasSubstr("absent")));
	EXPECT_THAT([&] { constArchive.read("absent"); }, ThrowsMessage<IOException>(HasSubstr("absent")));
	// The entry exists but holds an int64_t. Matching the quotes too stops any stray letter n in
	// the message from passing.
	EXPECT_THAT([&] { constArchive.read<std::string>("n"); }, ThrowsMessage<IOException>(HasSubstr("\"n\"")));
}
