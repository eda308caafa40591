/*
 * Pins PathMatcher as a set of exact paths: adding and removing report whether the set changed,
 * listing is ordered, and equality rests on the paths held, not on the order or text form in which
 * they were added.
 */
#include "Ostrel/PathMatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using Ostrel::PathMatcher;
using testing::ElementsAre;

TEST(PathMatcherTest, DefaultHoldsNoPaths)
{
	const PathMatcher m;
	EXPECT_TRUE(m.isEmpty());
	EXPECT_EQ(m.size(), 0u);
	EXPECT_TRUE(m.paths().empty());
	EXPECT_FALSE(m.contains({}));
	EXPECT_EQ(m, PathMatcher());
}

TEST(PathMatcherTest, AddRemoveContains)
{
	PathMatcher m;
	EXPECT_TRUE(m.addPath(PathMatcher::Path{"a", "b"}));
	// The list and text forms name the same entry, so both repeats return false.
	EXPECT_FALSE(m.addPath(PathMatcher::Path{"a", "b"}));
	EXPECT_FALSE(m.addPath(std::string("/a/b")));
	EXPECT_TRUE(m.addPath(std::string("/a")));
	EXPECT_EQ(m.size(), 2u);

	// Exact paths only: neither ancestors nor descendants match.
	EXPECT_TRUE(m.contains({"a", "b"}));
	EXPECT_TRUE(m.contains({"a"}));
	EXPECT_FALSE(m.contains({"a", "b", "c"}));
	EXPECT_FALSE(m.contains({}));
	EXPECT_FALSE(m.contains({"b"}));

	// The parent comes first although "/a/b" was added before "/a".
	EXPECT_THAT(m.paths(), ElementsAre(PathMatcher::Path{"a"}, PathMatcher::Path{"a", "b"}));

	PathMatcher other;
	other.addPath(std::string("a"));
	EXPECT_NE(m, other);
	other.addPath(std::string("a/b/"));
	EXPECT_EQ(m, other);

	EXPECT_TRUE(m.removePath({"a"}));
	EXPECT_FALSE(m.removePath({"a"}));
	EXPECT_THAT(m.paths(), ElementsAre(PathMatcher::Path{"a", "b"}));
}

TEST(PathMatcherTest, TextForms)
{
	// Root is the empty list, so adding "/" or "" gives one entry, not an empty matcher.
	const std::pair<const char *, PathMatcher::Path> rows[] = {
	    {"/", {}}, {"", {}}, {"/a", {"a"}}, {"a/b", {"a", "b"}}, {"//a///b/", {"a", "b"}},
	};
	for (const auto &[text, path] : rows)
	{
		PathMatcher m;
		m.addPath(std::string(text));
		EXPECT_THAT(m.paths(), ElementsAre(path)) << text;
	}
}
