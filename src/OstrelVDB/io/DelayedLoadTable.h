// The delayed-load table, an entry of a grid's descriptor metadata ("file_delayed_load"): per
// leaf its mask-compression byte and its chunk's size, as OpenVDB's DelayedLoadMetadata stores them.
#pragma once

#include "io/FileRegion.h"

#include <cstdint>
#include <vector>

namespace OstrelVDB
{

/// A decoded table; masks and sizes are empty where the file records none.
struct DelayedLoadTable
{
	uint32_t count = 0;
	bool hasSizes = false;
	std::vector<int8_t> masks;
	std::vector<int64_t> sizes;
};

/// Reads the table's layout at entry (numBytes long), decoding it into decoded when not null, the
/// table's leaf count compared with leafCount (when given) before anything is allocated for it.
/// @throw openvdb::IoError through entry when the table is malformed or counts other leaves.
void readDelayedLoadTable(Cursor &entry, uint32_t numBytes, DelayedLoadTable *decoded, const uint64_t *leafCount = nullptr);

} // namespace OstrelVDB
