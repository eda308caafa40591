// A grid's topology decoded as OpenVDB's readTopology decodes it, its internal nodes (the lower
// ones with their leaves' masks) each read over its own bytes, in parallel.
#pragma once

#include "io/FileRegion.h"
#include "io/ScanResult.h"
#include "io/TreeWalk.h"

#include <openvdb/Grid.h>
#include <openvdb/io/io.h>
#include <openvdb/math/Coord.h>

#include <cstddef>
#include <cstdint>
#include <istream>

namespace OstrelVDB
{

/// Trees whose internal nodes' tables hold fewer values than this many lower nodes' (an upper
/// node's table counts as eight) are decoded on the calling thread, waking no worker: a tree of
/// one upper node and a few lower nodes. Eight upper and eight lower nodes already decode in
/// 0.6 of the time on four threads.
const size_t g_parallelTopologyWork = 16;

/// Reads the topology of the grid's tree (the grid at that scan entry, or one whose tree it is)
/// from is into grid, as grid.readTopology(is) reads it, and leaves is after it. The stream is
/// over [bytes, bytes + (end - begin)), its positions counting from begin, at begin, and tagged
/// as OpenVDB's file reader tags a grid's stream with meta, which the tasks' streams copy. walked is the walk of those bytes' topology, or
/// null to walk them here. serial keeps every node on the calling thread (where worker threads
/// may not start, under a tight address-space limit). A type the walk does not know is read by OpenVDB's readTopology.
/// With clipBox, for a tree to be clipped to that index box, the upper and lower nodes whose
/// bounds miss it are left out (the background in their place), as the clip would leave them.
/// @throw openvdb::IoError when the walk refuses the bytes or they hold another topology than it
/// found; whatever OpenVDB's readers throw; std::bad_alloc.
void decodeTopology(openvdb::GridBase &grid, std::istream &is, const openvdb::io::StreamMetadata &meta, const char *bytes, uint64_t begin,
                    uint64_t end, const GridScan &tree, const Context &context, bool serial, const TreeWalk *walked = nullptr,
                    const openvdb::CoordBBox *clipBox = nullptr);

} // namespace OstrelVDB
