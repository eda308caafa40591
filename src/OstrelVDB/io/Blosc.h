// Blosc chunks as OpenVDB writes them: the header checked against what the reader expects before
// OpenVDB's decompressor trusts it, and a small chunk decoded.
#pragma once

#include "io/FileRegion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace OstrelVDB
{

/// Blosc's header, also its most overhead: the uncompressed size at 4, the compressed size at 12.
const uint64_t g_bloscHeader = 16;

/// Checks the header at chunk of a blosc chunk of chunkBytes that should decompress to expected
/// bytes: its recorded sizes, OpenVDB's padding of short buffers, and an expansion that LZ4
/// cannot reach (a damaged chunk would have the decompressor allocate what it claims).
/// @throw openvdb::IoError through c, its message starting with what.
void checkBloscHeader(const Cursor &c, const unsigned char *chunk, uint64_t chunkBytes, uint64_t expected, const std::string &what);

/// Decodes a checked chunk of expected bytes into out with OpenVDB's own decompressor.
/// @throw openvdb::IoError through c when the chunk does not decode.
void decodeBlosc(const Cursor &c, const unsigned char *chunk, uint64_t expected, char *out, const std::string &what);
/// Decodes a checked chunk of expected bytes into buffer (resized to hold blosc's overhead too).
/// @throw openvdb::IoError through c when the chunk does not decode.
void decodeBlosc(const Cursor &c, const unsigned char *chunk, uint64_t expected, std::vector<char> &buffer, const std::string &what);

} // namespace OstrelVDB
