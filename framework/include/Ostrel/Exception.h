// The framework's exception base and its narrow kinds.
#pragma once

#include <exception>
#include <string>

namespace Ostrel
{

/// Base of the framework's exceptions; what() is the message as given.
class Exception : public std::exception
{
  public:
	explicit Exception(const char *message) : m_message(message ? message : "") {}
	explicit Exception(const std::string &message) : m_message(message) {}

	const char *what() const noexcept override { return m_message.c_str(); }
	/// A short text naming the kind of failure.
	virtual const char *type() const noexcept { return "Exception"; }

  private:
	std::string m_message;
};

/// An argument that the operation cannot accept (an unknown type, a missing location, ...).
class InvalidArgumentException : public Exception
{
  public:
	using Exception::Exception;
	const char *type() const noexcept override { return "Invalid Argument"; }
};

/// An operation that this object does not offer.
class NotImplementedException : public Exception
{
  public:
	using Exception::Exception;
	const char *type() const noexcept override { return "Not Implemented"; }
};

/// Reading or writing outside data failed (archives, shared libraries).
class IOException : public Exception
{
  public:
	using Exception::Exception;
	const char *type() const noexcept override { return "IO"; }
};

/// A Canceller asked a long operation to stop.
class Cancelled : public Exception
{
  public:
	Cancelled() : Exception("Cancelled") {}
	const char *type() const noexcept override { return "Cancelled"; }
};

} // namespace Ostrel
