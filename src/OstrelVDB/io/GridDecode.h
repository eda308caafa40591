// The first read of a grid: its bytes read with pread into private memory, in bounded windows,
// walked, and decoded by OpenVDB's own readers, the leaf buffers in parallel.
#pragma once

#include "io/FileScan.h"

#include <openvdb/Grid.h>

#include <cstdint>
#include <stdexcept>

namespace OstrelVDB
{

/// The size of the windows a first read reads a large tree in (32 MiB), unless set otherwise.
uint64_t decodeWindowBytes();
/// Sets that size for the process, for reads that start later: a small window lets a test make
/// small trees cross several windows. At least 1.
void setDecodeWindowBytes(uint64_t bytes);

/// The grid at that index of the file's scan, with every voxel, read through the file's
/// descriptor: its tree walked first (an instance's, its parent's), then decoded; OpenVDB never
/// sees the file. Isolated from the caller's outer tasks, which may wait for a lock the caller
/// holds.
/// @throw openvdb::IoError when the walk refuses the bytes; whatever OpenVDB's readers throw;
/// FileShortened when the file is shorter than it was; std::system_error when pread fails or
/// stops short of bytes the file still holds; std::bad_alloc.
/// A tree up to windowBytes is read in one piece; a larger one in windows of leaf buffers of
/// about that size, so that reading holds about that much beyond the grid itself.
openvdb::GridBase::Ptr decodeGrid(const ScannedFile &file, size_t index, uint64_t windowBytes = decodeWindowBytes());

} // namespace OstrelVDB
