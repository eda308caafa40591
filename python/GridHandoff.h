// The hand-off of grids between OstrelVDB and pyopenvdb, both ways. A pyopenvdb that binds
// grids with another library changes these functions only.
#pragma once

#include <functional>

#include <boost/python.hpp>

#include <openvdb/Grid.h>

namespace OstrelVDBPython
{

/// The grid fetch() returns, as a pyopenvdb grid object holding that very C++ grid: one more
/// owner of it. The type is checked on the descriptor first, so that fetch(), which may read or
/// copy the grid, runs only for a type pyopenvdb wraps. None when fetch() returns null.
/// @throw boost::python::error_already_set, a TypeError, for a type pyopenvdb does not wrap.
boost::python::object gridToPython(const openvdb::GridBase &descriptor, const std::function<openvdb::GridBase::Ptr()> &fetch);

/// The C++ grid a pyopenvdb grid object holds, through the Python holder's own shared pointer:
/// the result shares its owner count with the holder, so copy on write sees the Python side.
/// @throw boost::python::error_already_set, a TypeError, for anything else.
openvdb::GridBase::Ptr gridFromPython(const boost::python::object &grid);

} // namespace OstrelVDBPython
