// The clip of a tree read into memory to an index box: the tree OpenVDB's clip gives, built with
// cut tiles made into leaves a row at a time and the nodes clipped and pruned in parallel.
#pragma once

#include <openvdb/Grid.h>
#include <openvdb/math/Coord.h>

namespace OstrelVDB
{

/// Clips the grid's tree to indexBox, leaving the tree openvdb::GridBase::clip leaves, node for
/// node, tile for tile and bit for bit (values, masks, the levels of tiles, what its prune folds);
/// grids of points and of types a host registers are clipped by OpenVDB itself.
void clipGrid(openvdb::GridBase &grid, const openvdb::CoordBBox &indexBox);

} // namespace OstrelVDB
