// The content hash of one grid: its serialisation by OpenVDB's writers, fed to MurmurHash.
#pragma once

#include <openvdb/Grid.h>

#include "Ostrel/MurmurHash.h"

namespace OstrelVDB
{

/// Hashes the grid's metadata, topology, buffers and transform, in that order, as OpenVDB
/// serialises them, in 4096-byte chunks. Large grids of the types OpenVDB registers (points grids
/// included) are serialised on the calling thread while a TBB task hashes what is already
/// written; the value is always the one gridHashSequential gives. Whatever a writer throws
/// reaches the caller unchanged.
Ostrel::MurmurHash gridHash(const openvdb::GridBase &grid);

/// The same value, serialising and hashing by turns on the calling thread alone.
Ostrel::MurmurHash gridHashSequential(const openvdb::GridBase &grid);

/// The same value through the pipeline whatever the grid's size or type and whatever TBB's limit:
/// for tests and benchmarks.
Ostrel::MurmurHash gridHashPipelined(const openvdb::GridBase &grid);

} // namespace OstrelVDB
