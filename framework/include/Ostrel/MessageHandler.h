// Diagnostic messages: levels, the replaceable process-wide handler and msg().
#pragma once

#include <memory>
#include <string>

#include <boost/format.hpp>

namespace Ostrel
{

/// Receives the framework's diagnostic messages. The current handler is process-wide and may
/// be replaced at any time; handlers are called from whatever thread emits.
class MessageHandler
{
  public:
	enum Level : int
	{
		Error = 0,
		Warning = 1,
		Info = 2,
		Debug = 3,
	};

	virtual ~MessageHandler() = default;
	/// Handles one message; must be safe to call from several threads at once.
	virtual void handle(Level level, const std::string &context, const std::string &message) = 0;

	/// "ERROR", "WARNING", "INFO" or "DEBUG"; "INVALID" for other values.
	static const char *levelAsString(Level level);

	/// Sends a message to the current handler.
	static void output(Level level, const std::string &context, const std::string &message);
	/// The handler that receives messages now (the stderr handler unless replaced).
	static std::shared_ptr<MessageHandler> currentHandler();
	/// Replaces the current handler; null restores the stderr handler. Returns the previous one.
	static std::shared_ptr<MessageHandler> setCurrentHandler(std::shared_ptr<MessageHandler> handler);

	/// Makes a handler current for the lifetime of the scope, then restores the previous one.
	class Scope
	{
	  public:
		explicit Scope(std::shared_ptr<MessageHandler> handler);
		~Scope();
		Scope(const Scope &) = delete;
		Scope &operator=(const Scope &) = delete;

	  private:
		std::shared_ptr<MessageHandler> m_previous;
	};
};

/// Writes each message as one line on stderr: "LEVEL : context : message".
class StderrMessageHandler : public MessageHandler
{
  public:
	void handle(Level level, const std::string &context, const std::string &message) override;
};

/// Emits one message through the current handler.
void msg(MessageHandler::Level level, const std::string &context, const std::string &message);
void msg(MessageHandler::Level level, const std::string &context, const boost::format &message);

} // namespace Ostrel
