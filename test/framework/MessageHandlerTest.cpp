/*
 * Checks how messages travel from msg() to the current handler, and how that handler is replaced
 * and restored. The current handler is one setting shared by all threads, so each test that
 * changes it has to put the old one back. Capturing handlers record what reaches them, and the
 * tests read the records afterwards.
 */
#include "Ostrel/CapturingMessageHandler.h"
#include "Ostrel/MessageHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace Ostrel;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

static_assert(MessageHandler::Warning == 1, "plug-ins send their warnings at level 1");

TEST(MessageHandlerTest, LevelNames)
{
	// The two casts give values outside the enumerators, one above and one below, which must yield
	// a name and not index past a table.
	const std::pair<MessageHandler::Level, const char *> rows[] = {
	    {MessageHandler::Error, "ERROR"},
	    {MessageHandler::Warning, "WARNING"},
	    {MessageHandler::Info, "INFO"},
	    {MessageHandler::Debug, "DEBUG"},
	    {static_cast<MessageHandler::Level>(17), "INVALID"},
	    {static_cast<MessageHandler::Level>(-1), "INVALID"},
	};
	for (const auto &[level, name] : rows)
	{
		EXPECT_STREQ(MessageHandler::levelAsString(level), name);
	}
}

TEST(MessageHandlerTest, DefaultHandlerWritesOneLineToStderr)
{
	ASSERT_TRUE(MessageHandler::currentHandler());
	// Stderr is captured before the first message and read once, so both the line format and the
	// line breaks are compared exactly.
	CaptureStderr();
	msg(MessageHandler::Warning, "VDBObject::metadata", "first");
	msg(MessageHandler::Error, "Ctx", boost::format("%1% of %2%") % 3 % "four");
	EXPECT_EQ(GetCapturedStderr(), "WARNING : VDBObject::metadata : first\nERROR : Ctx : 3 of four\n");
}

TEST(MessageHandlerTest, ScopeInstallsAndRestores)
{
	const std::shared_ptr<MessageHandler> original = MessageHandler::currentHandler();
	auto outer = std::make_shared<CapturingMessageHandler>();
	auto inner = std::make_shared<CapturingMessageHandler>();
	{
		MessageHandler::Scope outerScope(outer);
		EXPECT_EQ(MessageHandler::currentHandler(), outer);
		msg(MessageHandler::Info, "a", "1");
		{
			MessageHandler::Scope innerScope(inner);
			msg(MessageHandler::Warning, "b", boost::format("%d") % 2);
		}
		// Leaving the inner scope must bring back the outer handler, not the original one, so
		// scopes nest like a stack.
		EXPECT_EQ(MessageHandler::currentHandler(), outer);
		msg(MessageHandler::Debug, "c", "3");
	}
	EXPECT_EQ(MessageHandler::currentHandler(), original);

	// The outer handler sees messages 1 and 3 but not 2: the inner handler replaces it and does
	// not forward.
	const auto outerMessages = outer->messages();
	ASSERT_EQ(outerMessages.size(), 2u);
	EXPECT_EQ(outerMessages[0].level, MessageHandler::Info);
	EXPECT_EQ(outerMessages[0].context, "a");
	EXPECT_EQ(outerMessages[0].message, "1");
	EXPECT_EQ(outerMessages[1].level, MessageHandler::Debug);
	const auto innerMessages = inner->messages();
	ASSERT_EQ(innerMessages.size(), 1u);
	EXPECT_EQ(innerMessages[0].level, MessageHandler::Warning);
	EXPECT_EQ(innerMessages[0].context, "b");
	EXPECT_EQ(innerMessages[0].message, "2");
}

TEST(MessageHandlerTest, SetCurrentHandlerReturnsThePreviousOne)
{
	auto capturing = std::make_shared<CapturingMessageHandler>();
	const std::shared_ptr<MessageHandler> original = MessageHandler::setCurrentHandler(capturing);
	ASSERT_TRUE(original);
	// The return value is the handler being replaced, here the capturing one, even when the
	// argument is null.
	EXPECT_EQ(MessageHandler::setCurrentHandler(nullptr), capturing);

	// Null puts a stderr handler back.
	const std::shared_ptr<MessageHandler> restored = MessageHandler::currentHandler();
	ASSERT_TRUE(restored);
	EXPECT_NE(dynamic_cast<StderrMessageHandler *>(restored.get()), nullptr);
	// Without this the new stderr handler would stay installed for later tests in the process.
	MessageHandler::setCurrentHandler(original);
}

TEST(MessageHandlerTest, ThreadSafe)
{
	const int threadCount = 8;
	const int messageCount = 500;
	auto first = std::make_shared<CapturingMessageHandler>();
	auto second = std::make_shared<CapturingMessageHandler>();
	// Installed on this thread but used by the emitters too; on exit it also puts back the handler
	// from before the test.
	MessageHandler::Scope scope(first);

	// Emitters run while another thread keeps swapping the handler; every message lands once.
	std::atomic<bool> done{false};
	std::thread swapper(
	    [&]
	    {
		    bool useSecond = true;
		    while (!done)
		    {
			    MessageHandler::setCurrentHandler(useSecond ? std::shared_ptr<MessageHandler>(second) : first);
			    useSecond = !useSecond;
		    }
		    // Whichever handler the loop left in place, the test goes on with the first one.
		    MessageHandler::setCurrentHandler(first);
	    });
	std::vector<std::thread> emitters;
	for (int t = 0; t < threadCount; ++t)
	{
		emitters.emplace_back(
		    [t]
		    {
			    for (int i = 0; i < messageCount; ++i)
			    {
				    // Thread and index make each text unique, such as 3/17, so a repeated text can
				    // only mean a message delivered twice.
				    msg(MessageHandler::Info, "thread", boost::format("%1%/%2%") % t % i);
			    }
		    });
	}
	for (std::thread &e : emitters)
	{
		e.join();
	}
	// Set only after the emitters have finished, so swapping goes on for as long as messages are
	// being sent.
	done = true;
	swapper.join();

	std::set<std::string> seen;
	for (const auto &handler : {first, second})
	{
		for (const auto &m : handler->messages())
		{
			// insert reports false for a text already present, which catches a duplicate within
			// one handler or across both.
			EXPECT_TRUE(seen.insert(m.message).second) << m.message;
		}
	}
	// 8 threads times 500 messages gives 4000 distinct texts; a smaller set means a message was
	// lost during a swap.
	EXPECT_EQ(seen.size(), size_t(threadCount * messageCount));
}
