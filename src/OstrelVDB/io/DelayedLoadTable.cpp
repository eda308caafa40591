// The delayed-load table of a grid's descriptor: its layout checked at the scan, decoded for the walk.
#include "io/DelayedLoadTable.h"
#include "io/Blosc.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace OstrelVDB
{

namespace
{

// The first 16 bytes of a chunk of n (or all of it when shorter), the cursor moved past the chunk.
const unsigned char *takeHeader(Cursor &c, uint64_t n, const char *what)
{
	c.need(n, what);
	const uint64_t start = c.pos();
	const unsigned char *header = c.take(std::min(n, g_bloscHeader), what);
	c.skip(n - (c.pos() - start), what);
	return header;
}

} // namespace

// The layout of OpenVDB's DelayedLoadMetadata value: the leaf count; the per-leaf mask bytes,
// blosc compressed or raw; the per-leaf chunk sizes, likewise, or none. OpenVDB skips whatever
// follows them inside the entry.
void readDelayedLoadTable(Cursor &entry, uint32_t numBytes, DelayedLoadTable *decoded, const uint64_t *leafCount)
{
	DelayedLoadTable table;
	if (numBytes > 0)
	{
		Cursor c(entry.reader(), entry.pos(), entry.pos() + numBytes, entry.context());
		table.count = c.read<uint32_t>("the delayed-load leaf count");
		// Reading the grid looks a leaf's mask byte and chunk size up by its index.
		if (leafCount && table.count != *leafCount)
		{
			c.fail("the topology has " + std::to_string(*leafCount) + " leaves, the delayed-load table " + std::to_string(table.count));
		}
		const uint32_t maskBytes = c.read<uint32_t>("the delayed-load mask size");
		if (maskBytes > 0)
		{
			// Without decoding, only the chunk's header is read.
			const unsigned char *chunk =
			    decoded ? c.take(maskBytes, "the delayed-load masks") : takeHeader(c, maskBytes, "the delayed-load masks");
			checkBloscHeader(c, chunk, maskBytes, table.count, "the delayed-load masks");
			if (decoded)
			{
				table.masks.resize(table.count);
				decodeBlosc(c, chunk, table.count, reinterpret_cast<char *>(table.masks.data()), "the delayed-load masks");
			}
		}
		else
		{
			if (!decoded)
			{
				c.skip(table.count, "the delayed-load masks");
			}
			else
			{
				const unsigned char *raw = c.take(table.count, "the delayed-load masks");
				table.masks.assign(reinterpret_cast<const int8_t *>(raw), reinterpret_cast<const int8_t *>(raw) + table.count);
			}
		}
		const uint32_t sizeBytes = c.read<uint32_t>("the delayed-load chunk-size size");
		const uint64_t rawSizeBytes = uint64_t(table.count) * sizeof(int64_t);
		if (sizeBytes != std::numeric_limits<uint32_t>::max())
		{
			table.hasSizes = true;
			const char *what = "the delayed-load chunk sizes";
			if (sizeBytes > 0)
			{
				const unsigned char *chunk = decoded ? c.take(sizeBytes, what) : takeHeader(c, sizeBytes, what);
				checkBloscHeader(c, chunk, sizeBytes, rawSizeBytes, what);
				if (decoded)
				{
					table.sizes.resize(table.count);
					decodeBlosc(c, chunk, rawSizeBytes, reinterpret_cast<char *>(table.sizes.data()), what);
				}
			}
			else if (!decoded)
			{
				c.skip(rawSizeBytes, what);
			}
			else
			{
				const unsigned char *raw = c.take(rawSizeBytes, what);
				table.sizes.resize(table.count);
				if (rawSizeBytes > 0)
				{
					std::memcpy(table.sizes.data(), raw, rawSizeBytes);
				}
			}
		}
	}
	entry.skip(numBytes, "the delayed-load table");
	if (decoded)
	{
		*decoded = std::move(table);
	}
}

} // namespace OstrelVDB
