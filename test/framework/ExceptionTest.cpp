/*
 * Checks the text and kind label carried by each exception type, and the cancellation check that
 * throws one of them. Kinds are read through the base class, so the label has to come from a
 * virtual call.
 */
#include "Ostrel/Canceller.h"
#include "Ostrel/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace Ostrel;

TEST(ExceptionTest, MessagesAndKinds)
{
	struct Row
	{
		std::shared_ptr<Exception> e;
		const char *what;
		const char *type;
	};
	// The null pointer row expects an empty text: a null message must be accepted, not passed on
	// to std::string.
	const Row rows[] = {
	    {std::make_shared<Exception>("plain"), "plain", "Exception"},
	    {std::make_shared<Exception>(std::string("from a string")), "from a string", "Exception"},
	    {std::make_shared<Exception>(static_cast<const char *>(nullptr)), "", "Exception"},
	    {std::make_shared<InvalidArgumentException>("X::f - bad"), "X::f - bad", "Invalid Argument"},
	    {std::make_shared<NotImplementedException>(std::string("X::g - no")), "X::g - no", "Not Implemented"},
	    {std::make_shared<IOException>("X::h - lost"), "X::h - lost", "IO"},
	    {std::make_shared<Cancelled>(), "Cancelled", "Cancelled"},
	};
	for (const Row &row : rows)
	{
		EXPECT_STREQ(row.e->what(), row.what);
		EXPECT_STREQ(row.e->type(), row.type);
	}

	// Caught through the base, the kind still answers.
	try
	{
		throw NotImplementedException("VDBScene::writeSet() Not supported");
	}
	catch (const Exception &e)
	{
		EXPECT_STREQ(e.type(), "Not Implemented");
		EXPECT_STREQ(e.what(), "VDBScene::writeSet() Not supported");
	}
}

TEST(CancellerTest, CheckThrowsOnlyOnceCancelled)
{
	// A null canceller means the work cannot be cancelled, so callers may pass one without testing
	// it first.
	EXPECT_NO_THROW(Canceller::check(nullptr));
	Canceller canceller;
	EXPECT_FALSE(canceller.cancelled());
	EXPECT_NO_THROW(Canceller::check(&canceller));

	// Joining at once orders the cancel before the reads below, so the result does not depend on
	// timing.
	std::thread([&] { canceller.cancel(); }).join();
	EXPECT_TRUE(canceller.cancelled());
	EXPECT_THROW(Canceller::check(&canceller), Cancelled);
}
