// What the Python modules share: the object lock, calls without the GIL, exception translation.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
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
/// the GIL is given up, and given back before the GIL is taken again, so that the holder of the
/// lock never waits for the GIL. The call must not touch Python objects, nor let go of the last
/// owner of a grid (see locked()).
template <typename Call> decltype(auto) withoutGil(Access access, Call &&call)
{
	ReleasedGil released;
	if (access == Access::Read)
	{
		return Detail::underLock<std::shared_lock<std::shared_mutex>>(std::forward<Call>(call));
	}
	return Detail::underLock<std::unique_lock<std::shared_mutex>>(std::forward<Call>(call));
}

/// Runs a C++ call with the GIL held, under the object lock. Waiting for the lock with the GIL
/// held cannot deadlock: whoever holds the lock without the GIL (withoutGil()) lets it go before
/// taking the GIL again. For short calls, and for edits: an edit may let go of the last owner of
/// a grid, and a grid made in Python can own Python objects (pyopenvdb keeps a Python transform
/// alive from the grid's own transform pointer), which must be released with the GIL held.
template <typename Call> decltype(auto) locked(Access access, Call &&call)
{
	if (access == Access::Read)
	{
		return Detail::underLock<std::shared_lock<std::shared_mutex>>(std::forward<Call>(call));
	}
	return Detail::underLock<std::unique_lock<std::shared_mutex>>(std::forward<Call>(call));
}

/// Reads of an object: without the GIL, unless Python may be editing what the object holds.
/// pyopenvdb edits its grids under the GIL alone, so a read of an object with a grid that Python
/// code holds keeps the GIL, and no pyopenvdb edit can run during it.
template <typename Call> decltype(auto) reading(bool keepGil, Call &&call)
{
	if (keepGil)
	{
		return locked(Access::Read, std::forward<Call>(call));
	}
	return withoutGil(Access::Read, std::forward<Call>(call));
}

/// Whether a Python object shares state that Python code may be editing under the GIL alone,
/// so that reading it must keep the GIL: what the check set by setHeldStateCheck() says, false
/// without one.
bool holdsStateHeldByPython(PyObject *object);

/// Sets the check of holdsStateHeldByPython(), once, from the module that hands such state out.
void setHeldStateCheck(bool (*check)(PyObject *object));

/// The file-system path of a str, bytes or os.PathLike, as os.fspath() and os.fsencode() give.
/// @throw boost::python::error_already_set, a TypeError, for anything else.
std::string fileSystemPath(const boost::python::object &path);

/// Translates the framework's and OpenVDB's exceptions into Python's, keeping their messages:
/// InvalidArgumentException to ValueError, NotImplementedException to NotImplementedError,
/// IOException and openvdb::IoError to OSError, OpenVDB's KeyError, LookupError, TypeError and
/// ValueError to their namesakes (without the class name OpenVDB puts before the message), every
/// other framework exception to RuntimeError. The
/// translators are process-wide, and the ones registered last are tried first: a module that
/// imports another module with translators of its own (pyopenvdb) registers these afterwards.
void registerExceptionTranslators();

/// Defines a module's init function as BOOST_PYTHON_MODULE does, except that an exception raised
/// by the body fails the import with that exception: Boost.Python hands Python the module with
/// the error still set, which Python reports as "SystemError: initialization of ... raised
/// unreported exception".
#define OSTREL_PYTHON_MODULE(name)                                                                                                         \
	void init_module_##name();                                                                                                             \
	extern "C" BOOST_SYMBOL_EXPORT PyObject *PyInit_##name()                                                                               \
	{                                                                                                                                      \
		static PyModuleDef_Base base = {PyObject_HEAD_INIT(nullptr) nullptr, 0, nullptr};                                                  \
		static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};                                                                   \
		static PyModuleDef definition = {base, #name, nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};                           \
		PyObject *module = boost::python::detail::init_module(definition, &init_module_##name);                                            \
		if (module && PyErr_Occurred())                                                                                                    \
		{                                                                                                                                  \
			Py_DECREF(module);                                                                                                             \
			return nullptr;                                                                                                                \
		}                                                                                                                                  \
		return module;                                                                                                                     \
	}                                                                                                                                      \
	void init_module_##name()

/// Raises the Python exception of that type with the message.
[[noreturn]] void raise(PyObject *exceptionType, const std::string &message);

/// The str argument of that parameter.
/// @throw boost::python::error_already_set, a TypeError naming the parameter, for anything else.
std::string stringArgument(const boost::python::object &value, const char *parameter);

/// A call taking a name as its second argument, bound with the name as any Python object: one
/// that is not a str is a TypeError naming the parameter "name", not Boost.Python's list of C++
/// signatures. ByName<decltype(&f), &f>::call is what is bound.
template <typename Function, Function function> struct ByName;
template <typename Result, typename Self, typename... Rest, Result (*function)(Self, const std::string &, Rest...)>
struct ByName<Result (*)(Self, const std::string &, Rest...), function>
{
	static Result call(Self self, const boost::python::object &name, Rest... rest)
	{
		return function(self, stringArgument(name, "name"), rest...);
	}
};
#define OSTREL_PYTHON_BY_NAME(function) &::OstrelPython::ByName<decltype(&function), &function>::call

/// Makes the class's Boost.Python functions instance methods to pydoc and inspect: Boost.Python's
/// function type calls itself a builtin, which pydoc files under "Static methods". Wrapped as
/// Python wraps a C function in a class (PyInstanceMethod), they bind as before, at the same cost.
/// Called once the class has all of its methods: a later def of the same name adds no overload.
void showMethodsAsMethods(const boost::python::object &type);

} // namespace OstrelPython
