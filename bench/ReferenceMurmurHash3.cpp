/*
 * Folds a byte range into a 128-bit state held as two 64-bit words. Whole 16-byte blocks are mixed
 * in first, then the 0 to 15 bytes left over, then the length and a final scramble. The state
 * passed in serves as the seed and is overwritten with the result, so a caller chains chunks by
 * handing the same two words on.
 */
#include "ReferenceMurmurHash3.h"

#include <cstring>

namespace
{

inline uint64_t rotl64(uint64_t x, int8_t r)
{
	return (x << r) | (x >> (64 - r));
}

// memcpy lets p have any alignment; the word takes the machine's byte order, so results differ
// between little- and big-endian machines.
inline uint64_t getblock64(const uint8_t *p, size_t i)
{
	uint64_t block;
	std::memcpy(&block, p + i * 8, 8);
	return block;
}

inline uint64_t fmix64(uint64_t k)
{
	k ^= k >> 33;
	k *= 0xff51afd7ed558ccdull;
	k ^= k >> 33;
	k *= 0xc4ceb9fe1a85ec53ull;
	k ^= k >> 33;
	return k;
}

} // namespace

void OstrelVDBBench::referenceMurmurHash3(const void *key, size_t len, uint64_t &h1Inout, uint64_t &h2Inout)
{
	const uint8_t *data = static_cast<const uint8_t *>(key);
	const size_t nblocks = len / 16;

	uint64_t h1 = h1Inout;
	uint64_t h2 = h2Inout;

	const uint64_t c1 = 0x87c37b91114253d5ull;
	const uint64_t c2 = 0x4cf5ad432745937full;

	for (size_t i = 0; i < nblocks; i++)
	{
		uint64_t k1 = getblock64(data, i * 2 + 0);
		uint64_t k2 = getblock64(data, i * 2 + 1);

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

	const uint8_t *tail = data + nblocks * 16;

	uint64_t k1 = 0;
	uint64_t k2 = 0;

	// For len 20 one block is done and the switch enters at case 4; falling through gathers the
	// remaining bytes down to tail[0].
	switch (len & 15)
	{
	case 15:
		k2 ^= uint64_t(tail[14]) << 48;
		[[fallthrough]];
	case 14:
		k2 ^= uint64_t(tail[13]) << 40;
		[[fallthrough]];
	case 13:
		k2 ^= uint64_t(tail[12]) << 32;
		[[fallthrough]];
	case 12:
		k2 ^= uint64_t(tail[11]) << 24;
		[[fallthrough]];
	case 11:
		k2 ^= uint64_t(tail[10]) << 16;
		[[fallthrough]];
	case 10:
		k2 ^= uint64_t(tail[9]) << 8;
		[[fallthrough]];
	case 9:
		k2 ^= uint64_t(tail[8]) << 0;
		k2 *= c2;
		k2 = rotl64(k2, 33);
		k2 *= c1;
		h2 ^= k2;
		[[fallthrough]];
	case 8:
		k1 ^= uint64_t(tail[7]) << 56;
		[[fallthrough]];
	case 7:
		k1 ^= uint64_t(tail[6]) << 48;
		[[fallthrough]];
	case 6:
		k1 ^= uint64_t(tail[5]) << 40;
		[[fallthrough]];
	case 5:
		k1 ^= uint64_t(tail[4]) << 32;
		[[fallthrough]];
	case 4:
		k1 ^= uint64_t(tail[3]) << 24;
		[[fallthrough]];
	case 3:
		k1 ^= uint64_t(tail[2]) << 16;
		[[fallthrough]];
	case 2:
		k1 ^= uint64_t(tail[1]) << 8;
		[[fallthrough]];
	case 1:
		k1 ^= uint64_t(tail[0]) << 0;
		k1 *= c1;
		k1 = rotl64(k1, 31);
		k1 *= c2;
		h1 ^= k1;
	}

	// Finalising happens on every call, so an empty chunk can still change a nonzero state, while
	// two zero words stay zero.
	h1 ^= len;
	h2 ^= len;

	h1 += h2;
	h2 += h1;

	h1 = fmix64(h1);
	h2 = fmix64(h2);

	h1 += h2;
	h2 += h1;

	h1Inout = h1;
	h2Inout = h2;
}
