// The hand-off of grids between OstrelVDB and pyopenvdb, both ways. A pyopenvdb that binds
// grids with another library changes these functions only.
#pragma once

#include <boost/python.hpp>

#include <openvdb/Grid.h>

namespace OstrelVDBPython
{

/// The grid as a pyopenvdb grid object holding this very C++ grid: one more owner of it.
/// @throw boost::python::error_already_set, a TypeError, for a type pyopenvdb does not wrap.
boost::python::object gridToPython(const openvdb::GridBase::Ptr &grid);

/// Raises the TypeError gridToPython() raises for a grid of this one's type, so that a caller
/// can refuse before it reads or changes anything.
void requireGridToPython(const openvdb::GridBase &grid);

/// The C++ grid a pyopenvdb grid object holds, through the Python holder's own shared pointer:
/// the result shares its owner count with the holder, so copy on write sees the Python side.
/// @throw boost::python::error_already_set, a TypeError, for anything else.
openvdb::GridBase::Ptr gridFromPython(const boost::python::object &grid);

} // namespace OstrelVDBPython
