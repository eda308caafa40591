/*
 * Checks that equal texts intern to one shared value, that ordering follows the text, and that the
 * table behind it holds up under concurrent use. The table is shared by the whole process, so
 * tests compare its count with a reading taken just before rather than with fixed numbers. Names
 * carry a prefix per test to keep one test from adding another's entries.
 */
#include "Ostrel/InternedString.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

using Ostrel::InternedString;

TEST(InternedStringTest, EqualTextsAreOneValue)
{
	const std::string text = "interned-equal";
	const InternedString a(text.c_str()), b(text), c = InternedString::internedString("interned-equal");
	EXPECT_EQ(a, b);
	EXPECT_EQ(a, c);
	EXPECT_EQ(a.c_str(), b.c_str()) << "one copy of the text";
	EXPECT_EQ(a.string(), text);
	EXPECT_EQ(a.size(), text.size());

	const InternedString other("interned-other");
	EXPECT_NE(a, other);
	EXPECT_NE(a.c_str(), other.c_str());

	// Interning a known text leaves the count alone and a new one adds exactly one, so the fresh
	// name must not be used earlier in the process.
	const size_t before = InternedString::numUniqueStrings();
	InternedString again("interned-equal");
	EXPECT_EQ(InternedString::numUniqueStrings(), before);
	InternedString fresh("interned-fresh-name");
	EXPECT_EQ(InternedString::numUniqueStrings(), before + 1);

	std::ostringstream o;
	o << a;
	EXPECT_EQ(o.str(), text);
	EXPECT_EQ(std::hash<InternedString>()(a), std::hash<InternedString>()(b));
}

TEST(InternedStringTest, EmptyString)
{
	const InternedString &empty = InternedString::emptyString();
	EXPECT_EQ(empty.string(), "");
	EXPECT_EQ(empty.size(), 0u);
	EXPECT_EQ(InternedString(), empty);
	EXPECT_EQ(InternedString(""), empty);
	EXPECT_EQ(InternedString(std::string()), empty);
	// Compares addresses: repeated calls return the same object, so a reference to it can be kept.
	EXPECT_EQ(&InternedString::emptyString(), &empty);
	EXPECT_NE(InternedString("x"), empty);
}

TEST(InternedStringTest, OrdersByText)
{
	// Made in reverse order, so the addresses cannot decide.
	const InternedString c("order-c"), b("order-b"), a("order-a");
	EXPECT_TRUE(a < b);
	EXPECT_TRUE(b < c);
	EXPECT_FALSE(b < a);
	EXPECT_FALSE(a < a);
	EXPECT_TRUE(InternedString() < a);
}

TEST(InternedStringTest, TableIsThreadSafe)
{
	const int threadCount = 16;
	const int nameCount = 2000;
	// Every thread interns the same fresh names, each starting at a different point.
	std::vector<std::vector<InternedString>> results(threadCount, std::vector<InternedString>(nameCount));
	// Read after the result slots are built, so whatever their default construction interns is
	// already counted.
	const size_t before = InternedString::numUniqueStrings();
	std::vector<std::thread> threads;
	for (int t = 0; t < threadCount; ++t)
	{
		threads.emplace_back(
		    [t, &results]
		    {
			    for (int i = 0; i < nameCount; ++i)
			    {
				    // Thread 1 starts at name 131 and thread 15 at 1965, wrapping to 0 after 35
				    // steps. Each thread fills its own row, so the results need no lock.
				    const int n = (i + t * 131) % nameCount;
				    results[t][n] = InternedString("threaded-" + std::to_string(n));
			    }
		    });
	}
	for (std::thread &thread : threads)
	{
		thread.join();
	}

	// 16 threads intern 32000 times, yet the table may grow by 2000 only; a lost race would show
	// up as extra entries.
	EXPECT_EQ(InternedString::numUniqueStrings(), before + nameCount);
	for (int n = 0; n < nameCount; ++n)
	{
		EXPECT_EQ(results[0][n].string(), "threaded-" + std::to_string(n));
		for (int t = 1; t < threadCount; ++t)
		{
			ASSERT_EQ(results[t][n], results[0][n]) << "thread " << t << ", name " << n;
		}
	}
}
