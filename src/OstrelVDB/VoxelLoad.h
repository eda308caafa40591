// Loads every voxel buffer of a grid read with delayed loading, so that it no longer needs its file.
#pragma once

#include <openvdb/Grid.h>

namespace OstrelVDB
{

/// Loads the grid's leaf buffers (and a points grid's attribute arrays) that are still in the
/// file, over the leaves in parallel and isolated from the caller's outer tasks, which may wait
/// for a lock the caller holds. Grids of types OpenVDB does not register by default are loaded
/// on the calling thread.
/// @throw whatever OpenVDB throws while loading a leaf; the grid may then be left half-loaded.
void loadAllVoxels(const openvdb::GridBase &grid);

} // namespace OstrelVDB
