// The content hash of one grid: its serialisation by OpenVDB's writers, fed to MurmurHash.
#pragma once

#include <openvdb/Grid.h>

#include "Ostrel/MurmurHash.h"

namespace OstrelVDB
{

/// Hashes the grid's metadata, topology, buffers and transform, in that order, as OpenVDB
/// serialises them, in 4096-byte chunks. Whatever a writer throws reaches the caller unchanged.
Ostrel::MurmurHash gridHash(const openvdb::GridBase &grid);

} // namespace OstrelVDB
