// A grid's descriptor (its metadata-only grid) built by OpenVDB's own readers from the bytes the
// scan kept, as OpenVDB's file reader gives it, without decoding the delayed-load table.
#pragma once

#include "io/FileScan.h"

#include <openvdb/Grid.h>
#include <openvdb/math/Transform.h>

namespace OstrelVDB
{

/// The grid's name, metadata and transform, with an empty tree: what io::File's
/// readAllGridMetadata gives for the grid at that index of the scan.
/// @throw whatever OpenVDB's readers throw (the bytes were validated by the scan).
openvdb::GridBase::Ptr buildDescriptor(const FileScan &scan, size_t index);

/// The same, the grid made as a new grid of prototype's type (which must be the grid's), so that
/// no registry is asked.
openvdb::GridBase::Ptr buildDescriptor(const FileScan &scan, size_t index, const openvdb::GridBase &prototype);

/// The grid's transform alone, read from the same bytes.
/// @throw whatever OpenVDB's transform reader throws.
openvdb::math::Transform::Ptr buildTransform(const FileScan &scan, size_t index);

} // namespace OstrelVDB
