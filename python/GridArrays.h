// Reading a grid's values into plain buffers, for every grid type with values: the numpy side of
// the module allocates the buffers, this side fills them without touching Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openvdb/Grid.h>

namespace OstrelVDBPython
{

/// How one value of a grid is laid out in an array: numpy's dtype name and the number of
/// components (1 for scalars and bools, 3 for vectors, a trailing axis of the array).
struct ValueLayout
{
	const char *dtype;
	int components;
};

/// The layout of the grid's values; dtype is null for a grid whose values cannot be read into
/// an array (points, types OpenVDB does not register by default).
ValueLayout valueLayout(const openvdb::GridBase &grid);

/// Fills data, laid out as valueLayout() says and indexed [x][y][z][component], with the values
/// of the voxels origin + (x, y, z) for x, y, z below shape: an active voxel's value, the
/// background elsewhere. In parallel.
void copyBox(const openvdb::GridBase &grid, const openvdb::Coord &origin, const openvdb::Coord &shape, void *data);

/// Fills data with the values of count voxels whose coordinates are the triples of coords, as
/// copyBox() does for a box.
void copyVoxels(const openvdb::GridBase &grid, const int64_t *coords, size_t count, void *data);

/// Fills data with two values, the smallest and the largest active value as OpenVDB's
/// tools::minMax gives them (for vectors OpenVDB's own order); false if there is no active value.
bool copyMinMax(const openvdb::GridBase &grid, void *data);

} // namespace OstrelVDBPython
