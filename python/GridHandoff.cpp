// Grids cross to pyopenvdb as the same C++ objects, through Boost.Python's process-wide converter
// registry: pyopenvdb registers its grid classes there when it is imported, held by the grids'
// own shared pointers. Nothing of pyopenvdb is linked.

#include "GridHandoff.h"

#include <string>

#include <openvdb/openvdb.h>

#include "PythonSupport.h"

namespace bp = boost::python;

namespace OstrelVDBPython
{

namespace
{

template <typename... Grids> struct GridList
{
	template <typename Function> static void forEach(Function &&function) { (function(static_cast<Grids *>(nullptr)), ...); }
};

// The grid types a pyopenvdb may wrap; which it does is looked up in the registry.
using CandidateGrids = GridList<openvdb::BoolGrid, openvdb::FloatGrid, openvdb::DoubleGrid, openvdb::Int32Grid, openvdb::Int64Grid,
                                openvdb::Vec3IGrid, openvdb::Vec3SGrid, openvdb::Vec3DGrid, openvdb::MaskGrid>;

/// The Python class of a wrapped grid type, or null.
template <typename Grid> PyTypeObject *pythonClass()
{
	const bp::converter::registration *holder = bp::converter::registry::query(bp::type_id<typename Grid::Ptr>());
	const bp::converter::registration *grid = bp::converter::registry::query(bp::type_id<Grid>());
	return holder && holder->m_to_python && grid ? grid->m_class_object : nullptr;
}

std::string wrappedTypeNames()
{
	std::string names;
	CandidateGrids::forEach(
	    [&](auto *type)
	    {
		    using Grid = std::remove_pointer_t<decltype(type)>;
		    if (PyTypeObject *pythonType = pythonClass<Grid>())
		    {
			    names += (names.empty() ? "" : ", ") + std::string(pythonType->tp_name);
		    }
	    });
	return names.empty() ? "none (is pyopenvdb imported?)" : names;
}

} // namespace

bp::object gridToPython(const openvdb::GridBase &descriptor, const std::function<openvdb::GridBase::Ptr()> &fetch)
{
	bp::object result;
	bool wrapped = false;
	CandidateGrids::forEach(
	    [&](auto *type)
	    {
		    using Grid = std::remove_pointer_t<decltype(type)>;
		    if (wrapped || !descriptor.isType<Grid>() || !pythonClass<Grid>())
		    {
			    return;
		    }
		    wrapped = true;
		    if (const openvdb::GridBase::Ptr grid = fetch())
		    {
			    // The registered converter puts a copy of this shared pointer into the new holder.
			    result = bp::object(openvdb::StaticPtrCast<Grid>(grid));
		    }
	    });
	if (!wrapped)
	{
		OstrelPython::raise(PyExc_TypeError, "grid \"" + descriptor.getName() + "\" is of type " + descriptor.type() + " (values " +
		                                         descriptor.valueType() + "), which pyopenvdb does not wrap; it wraps " +
		                                         wrappedTypeNames());
	}
	return result;
}

openvdb::GridBase::Ptr gridFromPython(const bp::object &object)
{
	openvdb::GridBase::Ptr result;
	CandidateGrids::forEach(
	    [&](auto *type)
	    {
		    using Grid = std::remove_pointer_t<decltype(type)>;
		    // By reference: the holder's own pointer. A by-value extraction would make a new
		    // shared pointer with a control block of its own that merely keeps the Python object
		    // alive, and the grid's owner count would no longer see the Python holder.
		    bp::extract<typename Grid::Ptr &> holder(object);
		    if (!result && holder.check())
		    {
			    result = holder();
		    }
	    });
	if (!result)
	{
		const std::string type = bp::extract<std::string>(object.attr("__class__").attr("__name__"));
		OstrelPython::raise(PyExc_TypeError, "expected a pyopenvdb grid (" + wrappedTypeNames() + "), got " + type);
	}
	return result;
}

} // namespace OstrelVDBPython
