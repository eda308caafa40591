// The walk of a points grid's leaf buffers, before OpenVDB reads what it trusts in them.
#pragma once

#include "io/FileRegion.h"

#include <cstdint>

namespace OstrelVDB
{

/// Walks the leaf buffers of a points grid (OpenVDB's PointDataGrid) of leafCount leaves from
/// c's position, pass after pass as OpenVDB reads them: the pass count, each leaf's attribute
/// descriptor and array headers, every page header of the paged arrays and each handle's place
/// in its page, the voxel offsets (decoded, as OpenVDB's own validation of a leaf wants them),
/// and every array's data against its recorded size. Leaves c after the last buffer; with
/// checkEnd, that must be c's end. With decodeData, every compressed array and page is decoded
/// once, into scratch memory, to see that it decodes; else no attribute value is. Returns about
/// what the leaves' decoded arrays take in memory.
/// @throw openvdb::IoError through c naming the file, the grid and what is wrong.
uint64_t walkPointsBuffers(Cursor &c, uint64_t leafCount, bool checkEnd, bool decodeData = false);

} // namespace OstrelVDB
