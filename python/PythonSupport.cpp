// The Python modules' shared lock and exception translation.

#include "PythonSupport.h"

#include <iterator>
#include <string>
#include <type_traits>

#include <openvdb/Exceptions.h>

#include "Ostrel/Exception.h"

namespace OstrelPython
{

std::shared_mutex &objectLock()
{
	static std::shared_mutex mutex;
	return mutex;
}

namespace
{
bool (*g_heldStateCheck)(PyObject *) = nullptr;
} // namespace

bool holdsStateHeldByPython(PyObject *object)
{
	return g_heldStateCheck && g_heldStateCheck(object);
}

void setHeldStateCheck(bool (*check)(PyObject *object))
{
	g_heldStateCheck = check;
}

std::string fileSystemPath(const boost::python::object &path)
{
	namespace bp = boost::python;
	const bp::object text(bp::handle<>(PyOS_FSPath(path.ptr())));
	if (PyUnicode_Check(text.ptr()))
	{
		// Undecodable bytes of a name came in as surrogates: os.fsencode() gives them back.
		return fileSystemPath(bp::object(bp::handle<>(PyUnicode_EncodeFSDefault(text.ptr()))));
	}
	std::string result(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr()));
	// As open() does: the C++ calls would take the name up to the null byte.
	if (result.find('\0') != std::string::npos)
	{
		raise(PyExc_ValueError, "embedded null byte");
	}
	return result;
}

void raise(PyObject *exceptionType, const std::string &message)
{
	PyErr_SetString(exceptionType, message.c_str());
	throw boost::python::error_already_set();
}

void showMethodsAsMethods(const boost::python::object &type)
{
	namespace bp = boost::python;
	const bp::list items = bp::dict(type.attr("__dict__")).items();
	for (bp::ssize_t i = 0; i < bp::len(items); ++i)
	{
		const bp::object value = items[i][1];
		if (std::string(Py_TYPE(value.ptr())->tp_name) == "Boost.Python.function")
		{
			bp::setattr(type, items[i][0], bp::object(bp::handle<>(PyInstanceMethod_New(value.ptr()))));
		}
	}
}

std::string stringArgument(const boost::python::object &value, const char *parameter)
{
	if (!PyUnicode_Check(value.ptr()))
	{
		raise(PyExc_TypeError, std::string(parameter) + " must be a str, not " + Py_TYPE(value.ptr())->tp_name);
	}
	Py_ssize_t size = 0;
	const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
	if (!text)
	{
		throw boost::python::error_already_set();
	}
	return std::string(text, size_t(size));
}

namespace
{

/// One kind of C++ exception and the Python exception it becomes.
template <typename Base> struct Kind
{
	bool (*matches)(const Base &);
	PyObject *const *pythonType;
};

template <typename Base, typename Derived> bool isA(const Base &e)
{
	return dynamic_cast<const Derived *>(&e) != nullptr;
}

// The framework's kinds; any other framework exception is a RuntimeError.
const Kind<Ostrel::Exception> g_frameworkKinds[] = {
    {&isA<Ostrel::Exception, Ostrel::InvalidArgumentException>, &PyExc_ValueError},
    {&isA<Ostrel::Exception, Ostrel::NotImplementedException>, &PyExc_NotImplementedError},
    {&isA<Ostrel::Exception, Ostrel::IOException>, &PyExc_OSError},
};

// OpenVDB's kinds are named after Python's; IoError is Python's OSError.
const Kind<openvdb::Exception> g_openvdbKinds[] = {
    {&isA<openvdb::Exception, openvdb::IoError>, &PyExc_OSError},
    {&isA<openvdb::Exception, openvdb::KeyError>, &PyExc_KeyError},
    {&isA<openvdb::Exception, openvdb::LookupError>, &PyExc_LookupError},
    {&isA<openvdb::Exception, openvdb::TypeError>, &PyExc_TypeError},
    {&isA<openvdb::Exception, openvdb::ValueError>, &PyExc_ValueError},
    {&isA<openvdb::Exception, openvdb::IndexError>, &PyExc_IndexError},
    {&isA<openvdb::Exception, openvdb::ArithmeticError>, &PyExc_ArithmeticError},
    {&isA<openvdb::Exception, openvdb::NotImplementedError>, &PyExc_NotImplementedError},
};

/// The message without the name of OpenVDB's exception class that OpenVDB puts first ("ValueError: "):
/// Python shows its own exception's name before the message already.
std::string withoutKindName(const char *message)
{
	const std::string text = message;
	const size_t colon = text.find(": ");
	const std::string kind = text.substr(0, colon);
	const bool isKindName = colon != std::string::npos && kind.size() > 5 && kind.compare(kind.size() - 5, 5, "Error") == 0 &&
	                        kind.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") == std::string::npos;
	return isKindName ? text.substr(colon + 2) : text;
}

template <typename Base, size_t count, const Kind<Base> (&kinds)[count]> void translate(const Base &e)
{
	PyObject *type = PyExc_RuntimeError;
	for (const Kind<Base> &kind : kinds)
	{
		if (kind.matches(e))
		{
			type = *kind.pythonType;
			break;
		}
	}
	PyErr_SetString(type, std::is_base_of_v<openvdb::Exception, Base> ? withoutKindName(e.what()).c_str() : e.what());
}

} // namespace

void registerExceptionTranslators()
{
	boost::python::register_exception_translator<Ostrel::Exception>(
	    &translate<Ostrel::Exception, std::size(g_frameworkKinds), g_frameworkKinds>);
	boost::python::register_exception_translator<openvdb::Exception>(
	    &translate<openvdb::Exception, std::size(g_openvdbKinds), g_openvdbKinds>);
}

} // namespace OstrelPython
