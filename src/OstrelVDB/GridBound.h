// The world bound of grids from their recorded index boxes: what a VDBObject's bound() and a
// sequence's index compute alike, so that both give the same box for the same file.
#pragma once

#include "io/ScanResult.h"

#include <Imath/ImathBox.h>

#include <openvdb/Grid.h>
#include <openvdb/math/Transform.h>

#include <string>

namespace OstrelVDB
{

/// Merges the index box [min, max], padded by half a voxel, through the transform into result;
/// an inverted box (how OpenVDB records an empty grid) adds nothing.
void addIndexBox(Imath::Box3f &result, const openvdb::Vec3i &min, const openvdb::Vec3i &max, const openvdb::math::Transform &transform);

/// The grid of the scan whose recorded index box bounds the grid at that index: the grid itself,
/// or for an instance that records no box of its own, its parent; null when neither records one.
const GridScan *boxedGrid(const FileScan &scan, size_t index);

/// The statistics entry that a descriptor lacks for its bound (file_bbox_min or file_bbox_max),
/// or null when it has both.
const char *missingBoundEntry(const openvdb::GridBase &descriptor);

/// The error of a grid still to be read that records no bound.
openvdb::LookupError unboundedGridError(const std::string &gridName, const char *missingEntry);

} // namespace OstrelVDB
