// A grid read clipped to a box: the topology, then only the leaf buffers of leaves that meet the
// box, each walked before OpenVDB decodes it, and OpenVDB's own clip over the result.
#pragma once

#include "io/FileScan.h"

#include "OstrelVDB/ReadStatistics.h"

#include <openvdb/Grid.h>
#include <openvdb/math/BBox.h>

#include <cstdint>

namespace OstrelVDB
{

/// The grid at that index of the file's scan clipped to a world-space box, as OpenVDB's file
/// reader clips it (a box that is not sorted clips nothing). Leaf buffers are found from the
/// topology and the delayed-load table, so that only those of leaves meeting the box are read
/// (a points tree's from the head of its buffers: see ClippedPoints.h); where they cannot be
/// (point indices, a host's types, a file without offsets, a table that does not add up), the
/// tree is read as decodeGrid reads it and clipped afterwards.
/// @throw as decodeGrid.
/// Buffers are read in windows of about windowBytes; statistics, when not null, receives what
/// was read.
openvdb::GridBase::Ptr decodeClippedGrid(const ScannedFile &file, size_t index, const openvdb::BBoxd &worldBox,
                                         ReadStatistics *statistics = nullptr, uint64_t windowBytes = uint64_t(32) << 20);

} // namespace OstrelVDB
