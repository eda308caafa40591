/*
 * Routes messages to one process-wide handler that can be swapped at run time. The msg() functions
 * go through output(), which fetches the current handler and calls it. A mutex guards the handler
 * pointer, and the pointer is never null because setting null installs a stderr handler.
 */
#include "Ostrel/MessageHandler.h"

#include <iostream>
#include <mutex>

#include "Ostrel/CapturingMessageHandler.h"

using namespace Ostrel;

namespace
{

struct CurrentHandler
{
	std::mutex mutex;
	std::shared_ptr<MessageHandler> handler = std::make_shared<StderrMessageHandler>();
};

CurrentHandler &current()
{
	// Built on first use, so messages sent during another file's static initialisation find a
	// handler.
	static CurrentHandler c;
	return c;
}

// Shared by all stderr handlers, so lines from different instances don't interleave.
std::mutex &stderrMutex()
{
	static std::mutex m;
	return m;
}

} // namespace

const char *MessageHandler::levelAsString(Level level)
{
	switch (level)
	{
	case Error:
		return "ERROR";
	case Warning:
		return "WARNING";
	case Info:
		return "INFO";
	case Debug:
		return "DEBUG";
	}
	return "INVALID";
}

void MessageHandler::output(Level level, const std::string &context, const std::string &message)
{
	// Hold the handler, not the lock, while it runs: a handler may emit or swap handlers itself.
	currentHandler()->handle(level, context, message);
}

std::shared_ptr<MessageHandler> MessageHandler::currentHandler()
{
	CurrentHandler &c = current();
	std::lock_guard<std::mutex> lock(c.mutex);
	// The returned copy shares ownership, so the handler survives being replaced while a caller
	// still uses it.
	return c.handler;
}

std::shared_ptr<MessageHandler> MessageHandler::setCurrentHandler(std::shared_ptr<MessageHandler> handler)
{
	if (!handler)
	{
		handler = std::make_shared<StderrMessageHandler>();
	}
	CurrentHandler &c = current();
	std::lock_guard<std::mutex> lock(c.mutex);
	// After the swap the parameter holds the former handler, which is returned.
	std::swap(c.handler, handler);
	return handler;
}

MessageHandler::Scope::Scope(std::shared_ptr<MessageHandler> handler) : m_previous(setCurrentHandler(std::move(handler)))
{
}

MessageHandler::Scope::~Scope()
{
	// Reinstates what was current at construction, whatever was set since, so scopes must end in
	// reverse order of creation.
	setCurrentHandler(m_previous);
}

void StderrMessageHandler::handle(Level level, const std::string &context, const std::string &message)
{
	std::lock_guard<std::mutex> lock(stderrMutex());
	std::cerr << levelAsString(level) << " : " << context << " : " << message << std::endl;
}

void CapturingMessageHandler::handle(Level level, const std::string &context, const std::string &message)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_messages.push_back({level, context, message});
}

std::vector<CapturingMessageHandler::Message> CapturingMessageHandler::messages() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_messages;
}

void Ostrel::msg(MessageHandler::Level level, const std::string &context, const std::string &message)
{
	MessageHandler::output(level, context, message);
}

void Ostrel::msg(MessageHandler::Level level, const std::string &context, const boost::format &message)
{
	MessageHandler::output(level, context, message.str());
}
