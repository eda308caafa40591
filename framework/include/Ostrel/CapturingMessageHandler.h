// A message handler that keeps every message it receives, for tests and tools.
#pragma once

#include <mutex>
#include <vector>

#include "Ostrel/MessageHandler.h"

namespace Ostrel
{

/// Records messages in the order they arrive; safe to use from several threads.
class CapturingMessageHandler : public MessageHandler
{
  public:
	struct Message
	{
		Level level;
		std::string context;
		std::string message;
	};

	void handle(Level level, const std::string &context, const std::string &message) override;
	/// A copy of the messages received so far.
	std::vector<Message> messages() const;

  private:
	mutable std::mutex m_mutex;
	std::vector<Message> m_messages;
};

} // namespace Ostrel
