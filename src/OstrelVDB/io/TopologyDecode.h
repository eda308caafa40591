// A grid's topology decoded as OpenVDB's readTopology decodes it, the lower internal nodes (and
// their leaves' masks) each read by OpenVDB's own node reader over its bytes, in parallel.
#pragma once

#include "io/FileRegion.h"
#include "io/ScanResult.h"
#include "io/TreeWalk.h"

#include <openvdb/Grid.h>
#include <openvdb/math/Coord.h>

#include <cstddef>
#include <cstdint>
#include <istream>

namespace OstrelVDB
{

/// Trees of fewer lower internal nodes are decoded on the calling thread: handing so few nodes to
/// TBB's workers costs more than it saves.
const size_t g_parallelTopologyLowerNodes = 32;

/// Reads the topology of the grid's tree (the grid at that scan entry, or one whose tree it is)
/// from is into grid, as grid.readTopology(is) reads it, and leaves is after it. The stream is
/// over [bytes, bytes + (end - begin)), its positions counting from begin, at begin, and tagged
/// as OpenVDB's file reader tags a grid's stream. walked is the walk of those bytes' topology, or
/// null to walk them here. A type the walk does not know is read by OpenVDB's readTopology.
/// With clipBox, for a tree to be clipped to that index box, the upper and lower nodes whose
/// bounds miss it are left out (the background in their place), as the clip would leave them.
/// @throw openvdb::IoError when the walk refuses the bytes or they hold another topology than it
/// found; whatever OpenVDB's readers throw; std::bad_alloc.
void decodeTopology(openvdb::GridBase &grid, std::istream &is, const char *bytes, uint64_t begin, uint64_t end, const GridScan &tree,
                    const Context &context, const TreeWalk *walked = nullptr, const openvdb::CoordBBox *clipBox = nullptr);

} // namespace OstrelVDB
