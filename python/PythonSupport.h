// What the Python modules share: the object lock, calls without the GIL, exception translation.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <boost/python.hpp>

namespace OstrelPython
{

/// The one lock of the Python modules. The library lets const operations of one object run at
/// once from several threads only while nobody edits it; Python cannot promise that, so every
/// call into an object takes this lock, shared to read and exclusive to edit.
std::shared_mutex &objectLock();

/// How a call uses the objects it touches.
enum class Access
{
	Read,
	Edit,
};

/// Gives up the GIL for its lifetime, so other Python threads run while C++ works.
class ReleasedGil
{
  public:
	ReleasedGil() : m_state(PyEval_SaveThread()) {}
	~ReleasedGil() { PyEval_RestoreThread(m_state); }
	ReleasedGil(const ReleasedGil &) = delete;
	ReleasedGil &operator=(const ReleasedGil &) = delete;

  private:
	PyThreadState *m_state;
};

namespace Detail
{
template <typename Lock, typename Call> decltype(auto) underLock(Call &&call)
{
	Lock lock(objectLock());
	return std::forward<Call>(call)();
}
} // namespace Detail

/// Runs a long C++ call without the GIL and under the object lock. The lock is taken only after
/// the GIL is given up, and given back before the GIL is taken again, so a thread waiting for
/// one never holds the other. The call must not touch Python objects.
template <typename Call> decltype(auto) withoutGil(Access access, Call &&call)
{
	ReleasedGil released;
	if (access == Access::Read)
	{
		return Detail::underLock<std::shared_lock<std::shared_mutex>>(std::forward<Call>(call));
	}
	return Detail::underLock<std::unique_lock<std::shared_mutex>>(std::forward<Call>(call));
}

/// Runs a short C++ call under the object lock, keeping the GIL unless another thread holds the
/// lock: then it waits as withoutGil() does, since that thread may need the GIL to finish.
template <typename Call> decltype(auto) locked(Access access, Call &&call)
{
	std::shared_mutex &mutex = objectLock();
	if (access == Access::Read)
	{
		std::shared_lock<std::shared_mutex> lock(mutex, std::try_to_lock);
		if (lock.owns_lock())
		{
			return std::forward<Call>(call)();
		}
	}
	else
	{
		std::unique_lock<std::shared_mutex> lock(mutex, std::try_to_lock);
		if (lock.owns_lock())
		{
			return std::forward<Call>(call)();
		}
	}
	return withoutGil(access, std::forward<Call>(call));
}

/// Translates the framework's and OpenVDB's exceptions into Python's, keeping their messages:
/// InvalidArgumentException to ValueError, NotImplementedException to NotImplementedError,
/// IOException and openvdb::IoError to OSError, OpenVDB's KeyError, LookupError, TypeError and
/// ValueError to their namesakes, every other framework exception to RuntimeError. The
/// translators are process-wide, and the ones registered last are tried first: a module that
/// imports another module with translators of its own (pyopenvdb) registers these afterwards.
void registerExceptionTranslators();

/// Raises the Python exception of that type with the message.
[[noreturn]] void raise(PyObject *exceptionType, const std::string &message);

} // namespace OstrelPython
