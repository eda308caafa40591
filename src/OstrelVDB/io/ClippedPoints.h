// A points grid read clipped to a box: of its leaf buffers, only what the leaves meeting the box
// need is read, walked and handed to OpenVDB's own points reader.
#pragma once

#include "io/FileScan.h"

#include "OstrelVDB/ReadStatistics.h"

#include <openvdb/Grid.h>
#include <openvdb/math/Coord.h>

#include <cstddef>
#include <cstdint>

namespace OstrelVDB
{

/// Reads into grid (a fresh descriptor of the points grid at treeIndex of the file's scan) the
/// topology's nodes meeting indexBox and, of the leaf buffers, the head every leaf's parts are
/// placed from, then only the voxel offsets, array headers and buffers of the leaves meeting the
/// box and the pages holding their attributes' data; then clips it as OpenVDB's clipped read
/// clips a points tree. False, having decoded nothing, for another tree, a file without grid
/// offsets, or arrays of no bytes that a page cannot be re-packed around; statistics receives
/// what was read.
/// @throw as decodeGrid.
bool decodeClippedPoints(const ScannedFile &file, size_t treeIndex, openvdb::GridBase &grid, const openvdb::CoordBBox &indexBox,
                         ReadStatistics &statistics, uint64_t windowBytes);

} // namespace OstrelVDB
