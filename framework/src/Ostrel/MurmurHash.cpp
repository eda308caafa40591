/*
 * Maintains a 128-bit hash as two 64-bit halves that successive appends update. The typed
 * overloads turn their value into bytes and pass them to appendRaw(), which mixes them into the
 * current state and finalises it on each call. Results therefore depend on the order of appends
 * and on how data is split between them. Numbers are laid out low byte first, which keeps results
 * independent of the host.
 */
#include "Ostrel/MurmurHash.h"

#include <cstring>

using namespace Ostrel;

namespace
{

// r must lie between 1 and 63, since a shift by 64 is undefined.
inline uint64_t rotl64(uint64_t x, int r)
{
	return (x << r) | (x >> (64 - r));
}

// Each step is reversible (a xor with a right shift, or a product with an odd constant), so
// distinct inputs keep distinct outputs.
inline uint64_t fmix64(uint64_t k)
{
	k ^= k >> 33;
	k *= 0xff51afd7ed558ccdull;
	k ^= k >> 33;
	k *= 0xc4ceb9fe1a85ec53ull;
	k ^= k >> 33;
	return k;
}

// Blocks are read as little-endian words whatever the host's byte order, so stored hashes
// mean the same everywhere.
inline uint64_t loadLittleEndian64(const unsigned char *p)
{
	uint64_t v;
	// Copying avoids an unaligned read, as p may point anywhere in the caller's data.
	std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	v = __builtin_bswap64(v);
#endif
	return v;
}

template <typename T> void appendLittleEndian(MurmurHash &h, T value)
{
	unsigned char bytes[sizeof(T)];
	for (size_t i = 0; i < sizeof(T); ++i)
	{
		// The lowest byte comes first: 0x01020304 becomes 04 03 02 01. T can be at most 8 bytes
		// wide, or the shift would reach 64.
		bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
	}
	h.appendRaw(bytes, sizeof(T), sizeof(T));
}

} // namespace

void MurmurHash::appendRaw(const void *data, size_t byteCount, int /* elementSize */)
{
	const uint64_t c1 = 0x87c37b91114253d5ull;
	const uint64_t c2 = 0x4cf5ad432745937full;

	const unsigned char *bytes = static_cast<const unsigned char *>(data);
	// Starting from the stored state is what chains this call to the earlier ones.
	uint64_t h1 = m_h1;
	uint64_t h2 = m_h2;

	const size_t blockCount = byteCount / 16;
	for (size_t i = 0; i < blockCount; ++i)
	{
		uint64_t k1 = loadLittleEndian64(bytes + i * 16);
		uint64_t k2 = loadLittleEndian64(bytes + i * 16 + 8);

		k1 *= c1;
		k1 = rotl64(k1, 31);
		k1 *= c2;
		h1 ^= k1;
		h1 = rotl64(h1, 27);
		h1 += h2;
		h1 = h1 * 5 + 0x52dce729;

		k2 *= c2;
		k2 = rotl64(k2, 33);
		k2 *= c1;
		h2 ^= k2;
		h2 = rotl64(h2, 31);
		h2 += h1;
		h2 = h2 * 5 + 0x38495ab5;
	}

	const unsigned char *tail = bytes + blockCount * 16;
	const size_t remainder = byteCount & 15;
	// The 0 to 15 bytes left over are split between the halves. For 27 bytes there is one block
	// and a remainder of 11: tail bytes 8 to 10 go into k2 and bytes 0 to 7 into k1. A remainder
	// of 8 or less leaves k2 out.
	if (remainder > 8)
	{
		uint64_t k2 = 0;
		for (size_t i = 8; i < remainder; ++i)
		{
			k2 ^= static_cast<uint64_t>(tail[i]) << (8 * (i - 8));
		}
		k2 *= c2;
		k2 = rotl64(k2, 33);
		k2 *= c1;
		h2 ^= k2;
	}
	if (remainder > 0)
	{
		uint64_t k1 = 0;
		for (size_t i = 0; i < remainder && i < 8; ++i)
		{
			k1 ^= static_cast<uint64_t>(tail[i]) << (8 * i);
		}
		k1 *= c1;
		k1 = rotl64(k1, 31);
		k1 *= c2;
		h1 ^= k1;
	}

	// Mixing in the length separates inputs whose tails differ only by trailing zero bytes, which
	// add nothing to k1 or k2.
	h1 ^= byteCount;
	h2 ^= byteCount;
	h1 += h2;
	h2 += h1;
	h1 = fmix64(h1);
	h2 = fmix64(h2);
	h1 += h2;
	h2 += h1;

	m_h1 = h1;
	m_h2 = h2;
}

MurmurHash &MurmurHash::append(const MurmurHash &other)
{
	unsigned char bytes[16];
	for (int i = 0; i < 8; ++i)
	{
		bytes[i] = static_cast<unsigned char>(other.m_h1 >> (8 * i));
		bytes[8 + i] = static_cast<unsigned char>(other.m_h2 >> (8 * i));
	}
	appendRaw(bytes, 16, 8);
	return *this;
}

MurmurHash &MurmurHash::append(const std::string &text)
{
	// c_str() is followed by its terminator, so the zero byte comes for free.
	appendRaw(text.c_str(), text.size() + 1, 1);
	return *this;
}

MurmurHash &MurmurHash::append(const char *text)
{
	// The text must not be null. Including the terminator gives the same hash as the std::string
	// overload for text without embedded zeros.
	appendRaw(text, std::strlen(text) + 1, 1);
	return *this;
}

MurmurHash &MurmurHash::append(bool value)
{
	const unsigned char byte = value ? 1 : 0;
	appendRaw(&byte, 1, 1);
	return *this;
}

MurmurHash &MurmurHash::append(int32_t value)
{
	appendLittleEndian(*this, static_cast<uint32_t>(value));
	return *this;
}

MurmurHash &MurmurHash::append(uint32_t value)
{
	appendLittleEndian(*this, value);
	return *this;
}

MurmurHash &MurmurHash::append(int64_t value)
{
	appendLittleEndian(*this, static_cast<uint64_t>(value));
	return *this;
}

MurmurHash &MurmurHash::append(uint64_t value)
{
	appendLittleEndian(*this, value);
	return *this;
}

MurmurHash &MurmurHash::append(float value)
{
	uint32_t bits;
	// The bit pattern is hashed, not the numeric value, so 0.0 and -0.0 hash differently although
	// they compare equal.
	std::memcpy(&bits, &value, 4);
	appendLittleEndian(*this, bits);
	return *this;
}

MurmurHash &MurmurHash::append(double value)
{
	uint64_t bits;
	std::memcpy(&bits, &value, 8);
	appendLittleEndian(*this, bits);
	return *this;
}

MurmurHash &MurmurHash::append(const Imath::V3i &value)
{
	unsigned char bytes[12];
	for (int axis = 0; axis < 3; ++axis)
	{
		const uint32_t v = static_cast<uint32_t>(value[axis]);
		for (int i = 0; i < 4; ++i)
		{
			bytes[axis * 4 + i] = static_cast<unsigned char>(v >> (8 * i));
		}
	}
	// All three components go in as one 12-byte append, which is not equivalent to appending three
	// integers in turn.
	appendRaw(bytes, sizeof(bytes), 4);
	return *this;
}

MurmurHash &MurmurHash::append(const Imath::M44d &value)
{
	unsigned char bytes[128];
	for (int i = 0; i < 16; ++i)
	{
		uint64_t bits;
		// Elements are taken row by row: i = 6 is row 1, column 2, and fills bytes 48 to 55.
		std::memcpy(&bits, &value[i / 4][i % 4], 8);
		for (int b = 0; b < 8; ++b)
		{
			bytes[i * 8 + b] = static_cast<unsigned char>(bits >> (8 * b));
		}
	}
	appendRaw(bytes, sizeof(bytes), 8);
	return *this;
}

std::string MurmurHash::toString() const
{
	static const char digits[] = "0123456789abcdef";
	std::string result(32, '0');
	for (int i = 0; i < 16; ++i)
	{
		// Digits are filled from the right of each half, so the most significant comes first: i =
		// 0 writes the lowest four bits at positions 15 and 31.
		result[15 - i] = digits[(m_h1 >> (4 * i)) & 0xf];
		result[31 - i] = digits[(m_h2 >> (4 * i)) & 0xf];
	}
	return result;
}
