// The walk of a points grid's leaf buffers, before OpenVDB reads what it trusts in them.
#pragma once

#include "FileRegion.h"

#include <cstdint>

namespace OstrelVDB
{

/// Walks the leaf buffers of a points grid (OpenVDB's PointDataGrid) from c's position, pass
/// after pass as OpenVDB reads them, for a tree of leafCount leaves written with the grid's
/// compression flags; leaves c after the last buffer. Decodes no attribute value.
/// @throw openvdb::IoError through c naming the file, the grid and what is wrong.
void walkPointsBuffers(Cursor &c, uint64_t leafCount, uint32_t compression);

} // namespace OstrelVDB
