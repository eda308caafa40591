// Blosc chunks as OpenVDB writes them: header checks and small decodes.
#include "io/Blosc.h"

#include <openvdb/points/StreamCompression.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace OstrelVDB
{

namespace
{

// OpenVDB pads a buffer shorter than this before compressing it.
const uint64_t g_bloscPad = uint64_t(openvdb::compression::BLOSC_PAD_BYTES);
// LZ4, the codec OpenVDB's writer gives blosc, encodes a run of at most 255 bytes per byte: a
// chunk that claims to expand further is damaged.
const uint64_t g_mostExpansion = 256;

} // namespace

void checkBloscHeader(const Cursor &c, const unsigned char *chunk, uint64_t chunkBytes, uint64_t expected, const std::string &what)
{
	if (chunkBytes < g_bloscHeader)
	{
		c.fail(what + ": a blosc chunk of " + std::to_string(chunkBytes) + " bytes is shorter than its header");
	}
	uint32_t uncompressed, compressed;
	std::memcpy(&uncompressed, chunk + 4, 4);
	std::memcpy(&compressed, chunk + 12, 4);
	if (compressed != chunkBytes)
	{
		c.fail(what + ": a blosc chunk of " + std::to_string(chunkBytes) + " bytes records " + std::to_string(compressed));
	}
	if (uncompressed != expected && !(expected < g_bloscPad && uncompressed == g_bloscPad))
	{
		c.fail(what + ": a blosc chunk decompresses to " + std::to_string(uncompressed) + " bytes, not " + std::to_string(expected));
	}
	if (expected > chunkBytes * g_mostExpansion)
	{
		c.fail(what + ": a blosc chunk of " + std::to_string(chunkBytes) + " bytes cannot hold " + std::to_string(expected));
	}
}

void decodeBlosc(const Cursor &c, const unsigned char *chunk, uint64_t expected, std::vector<char> &buffer, const std::string &what)
{
	// Room for blosc's overhead and the padding.
	buffer.resize(std::max<uint64_t>(expected, g_bloscPad) + g_bloscHeader);
	try
	{
		openvdb::compression::bloscDecompress(buffer.data(), expected, buffer.size(), reinterpret_cast<const char *>(chunk));
	}
	catch (const std::exception &e)
	{
		c.fail(what + ": " + clipped(e.what(), 120));
	}
}

void decodeBlosc(const Cursor &c, const unsigned char *chunk, uint64_t expected, char *out, const std::string &what)
{
	std::vector<char> buffer;
	decodeBlosc(c, chunk, expected, buffer, what);
	std::memcpy(out, buffer.data(), expected);
}

} // namespace OstrelVDB
