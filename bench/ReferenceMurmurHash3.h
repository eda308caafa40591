// A plain MurmurHash3 x64 128 after Austin Appleby's public-domain algorithm, the yardstick
// for the framework's own implementation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OstrelVDBBench
{

/// One MurmurHash3 x64 128 pass over len bytes, started from (h1, h2) instead of a seed and
/// finalised with len; (0, 0) gives MurmurHash3_x64_128 with seed 0.
void referenceMurmurHash3(const void *key, size_t len, uint64_t &h1, uint64_t &h2);

} // namespace OstrelVDBBench
