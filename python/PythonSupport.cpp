// The Python modules' shared lock and exception translation.

#include "PythonSupport.h"

#include <openvdb/Exceptions.h>

#include "Ostrel/Exception.h"

namespace OstrelPython
{

std::shared_mutex &objectLock()
{
	static std::shared_mutex mutex;
	return mutex;
}

void raise(PyObject *exceptionType, const std::string &message)
{
	PyErr_SetString(exceptionType, message.c_str());
	throw boost::python::error_already_set();
}

namespace
{

void translateFrameworkException(const Ostrel::Exception &e)
{
	PyObject *type = PyExc_RuntimeError;
	if (dynamic_cast<const Ostrel::InvalidArgumentException *>(&e))
	{
		type = PyExc_ValueError;
	}
	else if (dynamic_cast<const Ostrel::NotImplementedException *>(&e))
	{
		type = PyExc_NotImplementedError;
	}
	else if (dynamic_cast<const Ostrel::IOException *>(&e))
	{
		type = PyExc_OSError;
	}
	PyErr_SetString(type, e.what());
}

void translateOpenVDBException(const openvdb::Exception &e)
{
	// OpenVDB's kinds are named after Python's; IoError is Python's OSError.
	PyObject *type = PyExc_RuntimeError;
	if (dynamic_cast<const openvdb::IoError *>(&e))
	{
		type = PyExc_OSError;
	}
	else if (dynamic_cast<const openvdb::KeyError *>(&e))
	{
		type = PyExc_KeyError;
	}
	else if (dynamic_cast<const openvdb::LookupError *>(&e))
	{
		type = PyExc_LookupError;
	}
	else if (dynamic_cast<const openvdb::TypeError *>(&e))
	{
		type = PyExc_TypeError;
	}
	else if (dynamic_cast<const openvdb::ValueError *>(&e))
	{
		type = PyExc_ValueError;
	}
	else if (dynamic_cast<const openvdb::IndexError *>(&e))
	{
		type = PyExc_IndexError;
	}
	else if (dynamic_cast<const openvdb::ArithmeticError *>(&e))
	{
		type = PyExc_ArithmeticError;
	}
	else if (dynamic_cast<const openvdb::NotImplementedError *>(&e))
	{
		type = PyExc_NotImplementedError;
	}
	PyErr_SetString(type, e.what());
}

} // namespace

void registerExceptionTranslators()
{
	boost::python::register_exception_translator<Ostrel::Exception>(&translateFrameworkException);
	boost::python::register_exception_translator<openvdb::Exception>(&translateOpenVDBException);
}

} // namespace OstrelPython
