/*
 * Pins down the exact 128-bit values of the hash, so that a change in its algorithm or in how
 * values are encoded is noticed. Raw bytes are checked first against reference vectors for
 * MurmurHash3 x64 128. Typed appends are then checked by comparing them with one raw append of the
 * bytes they should produce, so they rely on the raw path being right. The current hash serves as
 * the seed of the next append, which makes results depend on how data is split into calls.
 */
#include "Ostrel/MurmurHash.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

using Ostrel::MurmurHash;

namespace
{

// The start value is taken by copy, so the caller's hash stays as it was. The bytes go in as one
// append, which matters because splitting them would change the result.
MurmurHash hashOfBytes(const std::vector<unsigned char> &bytes, MurmurHash start = MurmurHash())
{
	start.appendRaw(bytes.data(), bytes.size());
	return start;
}

std::vector<unsigned char> bytesOf(const char *text)
{
	// Copies the characters without the terminating zero, unlike the string append, which includes
	// it.
	return std::vector<unsigned char>(text, text + std::strlen(text));
}

// An append of a value must give the same hash as one appendRaw of its encoding.
void expectEncoding(const MurmurHash &appended, const std::vector<unsigned char> &encoding)
{
	EXPECT_EQ(appended, hashOfBytes(encoding)) << "encoding of " << encoding.size() << " bytes";
}

} // namespace

TEST(MurmurHashTest, DefaultIsZero)
{
	// The zero state is also the starting point for the seed 0 rows in the tables below.
	const MurmurHash h;
	EXPECT_EQ(h.h1(), 0u);
	EXPECT_EQ(h.h2(), 0u);
	EXPECT_EQ(h, MurmurHash(0, 0));
}

TEST(MurmurHashTest, KnownValues)
{
	EXPECT_EQ(hashOfBytes(bytesOf("abc")), MurmurHash(0xb4963f3f3fad7867ull, 0x3ba2744126ca2d52ull));

	// Differs from the raw value above for the same text because the string append hashes four
	// bytes, the terminator included.
	MurmurHash text;
	text.append(std::string("abc"));
	EXPECT_EQ(text, MurmurHash(0x6660e03884dff827ull, 0xd55f9449c6d9969bull));

	// Appending abc and then def is not the same as appending abcdef: each call mixes in its
	// length and finalises before the next one starts. Merging or splitting calls in code that
	// uses the hash therefore changes its values.
	MurmurHash twoCalls;
	twoCalls.appendRaw("abc", 3);
	twoCalls.appendRaw("def", 3);
	EXPECT_EQ(twoCalls, MurmurHash(0xdcc3624c09bfdff0ull, 0x67e58be48320d2b6ull));

	EXPECT_EQ(hashOfBytes(bytesOf("abcdef")), MurmurHash(0xe47d86bfaca3bf55ull, 0xb07109993321845cull));
}

TEST(MurmurHashTest, ElementSizeDoesNotChangeTheValue)
{
	const uint32_t words[3] = {0x01020304u, 0xfffefdfcu, 0x80000000u};
	MurmurHash bytes, elements;
	// The third argument gives the size of the elements. The same 12 bytes must hash alike whether
	// they are described as single bytes or as 4-byte words.
	bytes.appendRaw(words, sizeof(words), 1);
	elements.appendRaw(words, sizeof(words), 4);
	EXPECT_EQ(bytes, elements);
}

TEST(MurmurHashTest, ZeroLengthAppend)
{
	MurmurHash zero;
	// A null pointer is accepted when the length is zero, and the zero state maps to itself.
	zero.appendRaw(nullptr, 0);
	EXPECT_EQ(zero, MurmurHash());

	// The finalisation still runs, so a non-zero state moves.
	const MurmurHash start = hashOfBytes(bytesOf("abc"));
	MurmurHash moved = start;
	moved.appendRaw("", 0);
	EXPECT_NE(moved, start);
	EXPECT_NE(moved, MurmurHash());
}

// Values from murmurhash3js-revisited 3.0.0 (npm), x64.hash128, whose hex output is h1 then h2.
struct Vector
{
	// Widened to 64 bits and placed in both words of the starting hash.
	uint32_t seed;
	size_t length;
	uint64_t h1;
	uint64_t h2;
};

// Lengths 0 to 33 cover no full 16-byte block, one and two, with each possible tail of 0 to 15
// bytes. The bytes run from 0x80 to 0xa0, so their top bit is set; a tail read through signed
// chars would sign-extend and give other values.
const Vector g_ascendingFrom0x80[] = {
    // Byte i is 0x80 + i.
    {0, 0, 0x0000000000000000ull, 0x0000000000000000ull},
    {0, 1, 0x61619a676395018aull, 0x04d49bf29c500821ull},
    {0, 2, 0xb567226a1b867a6bull, 0x9fa0dc281ec1df66ull},
    {0, 3, 0x52753f1c70540cafull, 0xf598dfa0dbf35864ull},
    {0, 4, 0x2cf1acbc29ae5389ull, 0x7fe89f51cc3b05bbull},
    {0, 5, 0xcbbdd4b3a9cfb79aull, 0xc283976532782bf9ull},
    {0, 6, 0x0763d9caf5fb10f9ull, 0x39023a2621905ee8ull},
    {0, 7, 0x0dc981137a26c95bull, 0x8e9240b100a46957ull},
    {0, 8, 0x918c195940fda85full, 0x2334188d70402fe2ull},
    {0, 9, 0xc6675267524d350bull, 0x69cd8ee8fc222045ull},
    {0, 10, 0xe81fa436cca7865eull, 0xcf26ebbdbf05761full},
    {0, 11, 0x7107532d0b37072cull, 0xc31fb19ba4321f03ull},
    {0, 12, 0x94e8850b7a071c5eull, 0xe3e04e8a2c84b165ull},
    {0, 13, 0x822848393df9ee96ull, 0x182a2082dbead07aull},
    {0, 14, 0x938a4de4e0fadf19ull, 0x67a282c948a846d3ull},
    {0, 15, 0xbb937a52524704b9ull, 0xc1a40099b8dce921ull},
    {0, 16, 0x6428aaf4e347d933ull, 0x3d4dd6c043744b3aull},
    {0, 17, 0xab510651073e30deull, 0x4e22bd95c3018f38ull},
    {0, 18, 0x4bae28929a77d294ull, 0xba86134685f9cd41ull},
    {0, 19, 0xcc550c8bae01d217ull, 0x5f94b7aab5cfb23aull},
    {0, 20, 0x2d74b0dd0a7cc079ull, 0x3398671e926b2c89ull},
    {0, 21, 0x85c6ceeea3481db7ull, 0xfd103ed40e4939b0ull},
    {0, 22, 0x41ddbc8aabf16b1bull, 0x5e720880521b40c8ull},
    {0, 23, 0xd7702d12ca7231cbull, 0x96460e0bd8fcf9d4ull},
    {0, 24, 0xf9fd7e222a6b00bfull, 0xba1317dde70e522cull},
    {0, 25, 0x3dea84716a695873ull, 0xf774ddc5415e49e0ull},
    {0, 26, 0xbac01f3a5d84df6cull, 0x85bbd2822cf83571ull},
    {0, 27, 0xcfd6276cd29c0787ull, 0x2a6569535a73400dull},
    {0, 28, 0x36dca3265deb9410ull, 0x61ee658777f87821ull},
    {0, 29, 0x360dc486407785edull, 0x1fe1bc7ccc750dfcull},
    {0, 30, 0x52050e51ff82cf02ull, 0xd0c7cfaa03832d30ull},
    {0, 31, 0x3ad360999a096e59ull, 0xef426ac0b7afb889ull},
    {0, 32, 0xff259529249eb52cull, 0xd0e48b1bae3906b2ull},
    {0, 33, 0x34543d1909bc16a5ull, 0xc59b43a4b5fc78f8ull},
    // Seeded: a hash whose words are both the seed continues like MurmurHash3 with that seed.
    {1, 0, 0x4610abe56eff5cb5ull, 0x51622daa78f83583ull},
    {1, 3, 0x9fdd3b6e9a92fd15ull, 0x4f2eda069f47be0full},
    {1, 16, 0xb15a354ba783e1b4ull, 0x9982cebed11bac74ull},
    {1, 33, 0x2520854035bb7cf2ull, 0x42726f840058a971ull},
    {0x9747b28cu, 0, 0x392b208a1daabbb3ull, 0x93b0608fe302957aull},
    {0x9747b28cu, 3, 0x08af01f015397ee9ull, 0xd3206955f97e9e2bull},
    {0x9747b28cu, 16, 0xc6775babe265535aull, 0x9396d4625cc35e82ull},
    {0x9747b28cu, 33, 0x4e029155089d6e43ull, 0xdf6b68dc61a9a4baull},
};

// Bytes fall from 0xff to 0xdf, again with the top bit set. A second pattern over the same lengths
// makes it unlikely that a misplaced tail byte goes unnoticed.
const Vector g_descendingFrom0xff[] = {
    // Byte i is 0xff - i.
    {0, 0, 0x0000000000000000ull, 0x0000000000000000ull},  {0, 1, 0x47da3778a4e290ecull, 0xfa2f17143880ce2eull},
    {0, 2, 0xd8367ec75ef0c306ull, 0xb22f36b6d71cce14ull},  {0, 3, 0x776125c914c81f5dull, 0xde549b6df216e3bcull},
    {0, 4, 0x1514bf88e958fadaull, 0xb8d7a293f36737f8ull},  {0, 5, 0x503d4b2034fd17c5ull, 0x2f565f563e45baffull},
    {0, 6, 0x9446a4330fd68e71ull, 0x0d63d296da717176ull},  {0, 7, 0xcac44844c63483efull, 0x8fa688d8d89a73e8ull},
    {0, 8, 0xb6c2713285c2563cull, 0x344e1e9fa1d830e3ull},  {0, 9, 0x07b461e18525ea48ull, 0x1345d3a365b7c5a4ull},
    {0, 10, 0xf2c4786a480035ddull, 0xa7d06812fe3e8d1dull}, {0, 11, 0x8c6b96c1f451f8d7ull, 0x5735c3cc01260374ull},
    {0, 12, 0xa37c0bb991bd36a4ull, 0x5ae1533286696cccull}, {0, 13, 0x4b586d7ae8e720aaull, 0x4174d5ce04920a62ull},
    {0, 14, 0x873f1b4087256bfaull, 0xf06d31c36d6f4bfdull}, {0, 15, 0x4fcc18dfe8389c19ull, 0x88e3c57eb3d589d2ull},
    {0, 16, 0xaae1da6d256c42a4ull, 0xe0662a0dc95e263cull}, {0, 17, 0x1c161043af977f17ull, 0xd57454cfcbf58ea6ull},
    {0, 18, 0x5c8ecd1a272df74cull, 0xc0b96950686f1747ull}, {0, 19, 0x26e4e021b607e0deull, 0x76848115d6f74f96ull},
    {0, 20, 0xa40ad5ab4612ce78ull, 0x60008ddae6d81304ull}, {0, 21, 0xbd6a93a601d78a3cull, 0x3e8582c66248a78cull},
    {0, 22, 0x23c9a4dfd079fc03ull, 0xe13a0740b71b2d51ull}, {0, 23, 0x74dc03115ec8da4cull, 0x1c7978a5a4dfebf0ull},
    {0, 24, 0x6d757ce8bb1aebacull, 0xeb0659e7c90bff1cull}, {0, 25, 0x65e840e3eb92463cull, 0xc924fdab63b0f353ull},
    {0, 26, 0xcdd697bf008d91a8ull, 0xe199c6513c3e0a6aull}, {0, 27, 0x6bc7af5a617abaeeull, 0xef9c6e726f7f49c2ull},
    {0, 28, 0xd1a39b27024269ceull, 0x633c4bd45ef5fcf6ull}, {0, 29, 0xf160d64cbac2868full, 0x545decb763971a1dull},
    {0, 30, 0x99babb667b5213b1ull, 0x610f5cf134917e56ull}, {0, 31, 0xf8f0a33c708e4d0cull, 0x23856890904fab5aull},
    {0, 32, 0x3b89dccdfd92feacull, 0x6b28a120beada45bull}, {0, 33, 0x7ba48fa75a5177a4ull, 0x968ae38417c211d8ull},
};

// The byte argument is a plain function pointer, so the lambdas passed in must not capture
// anything. It maps an index to the byte at that position.
void expectVectors(const Vector *begin, const Vector *end, unsigned char (*byte)(size_t))
{
	for (const Vector *v = begin; v != end; ++v)
	{
		std::vector<unsigned char> data(v->length);
		for (size_t i = 0; i < v->length; ++i)
		{
			data[i] = byte(i);
		}
		const MurmurHash expected(v->h1, v->h2);
		// Seed and length are printed on failure because they identify the table row.
		EXPECT_EQ(hashOfBytes(data, MurmurHash(v->seed, v->seed)), expected) << "seed " << v->seed << ", length " << v->length;
		// Unaligned data must hash the same.
		std::vector<unsigned char> shifted(v->length + 1);
		// Leaves one unused byte in front, so the data begins at an odd address. The extra byte
		// also keeps the pointer valid for length 0.
		std::copy(data.begin(), data.end(), shifted.begin() + 1);
		MurmurHash unaligned(v->seed, v->seed);
		unaligned.appendRaw(shifted.data() + 1, v->length);
		EXPECT_EQ(unaligned, expected) << "unaligned, seed " << v->seed << ", length " << v->length;
	}
}

TEST(MurmurHashTest, MatchesReferenceForEveryTailLength)
{
	expectVectors(std::begin(g_ascendingFrom0x80), std::end(g_ascendingFrom0x80),
	              [](size_t i) { return static_cast<unsigned char>(0x80 + i); });
	expectVectors(std::begin(g_descendingFrom0xff), std::end(g_descendingFrom0xff),
	              [](size_t i) { return static_cast<unsigned char>(0xff - i); });
}

TEST(MurmurHashTest, AppendEncodings)
{
	expectEncoding(MurmurHash().append(std::string("ab")), {'a', 'b', 0});
	// An empty string still appends its terminator, one zero byte, so it is not a zero-length
	// append.
	expectEncoding(MurmurHash().append(std::string()), {0});
	expectEncoding(MurmurHash().append("ab"), {'a', 'b', 0});
	expectEncoding(MurmurHash().append(true), {1});
	expectEncoding(MurmurHash().append(false), {0});
	// Integers go in as little-endian bytes: -2 is 0xfffffffe, stored as fe ff ff ff.
	expectEncoding(MurmurHash().append(int32_t(-2)), {0xfe, 0xff, 0xff, 0xff});
	expectEncoding(MurmurHash().append(uint32_t(0x01020304u)), {0x04, 0x03, 0x02, 0x01});
	expectEncoding(MurmurHash().append(int64_t(0x0102030405060708ll)), {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
	expectEncoding(MurmurHash().append(uint64_t(0x8000000000000001ull)), {0x01, 0, 0, 0, 0, 0, 0, 0x80});
	// 1.0f has the bit pattern 0x3f800000, so its bytes in memory run 00 00 80 3f.
	expectEncoding(MurmurHash().append(1.0f), {0x00, 0x00, 0x80, 0x3f});
	// -2.0 is 0xc000000000000000: sign and exponent sit in the last byte, and the other seven are
	// zero.
	expectEncoding(MurmurHash().append(-2.0), {0, 0, 0, 0, 0, 0, 0x00, 0xc0});
	// The three components form one 12-byte append; three separate int appends would give another
	// hash.
	expectEncoding(MurmurHash().append(Imath::V3i(1, -1, 0x01020304)), {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x04, 0x03, 0x02, 0x01});
	expectEncoding(MurmurHash().append(MurmurHash(0x0102030405060708ull, 0x1112131415161718ull)),
	               {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11});

	// The enum is hashed by its value as a 4-byte integer, so renaming an enumerator keeps the
	// hash and renumbering it changes it.
	enum class Kind : uint32_t
	{
		A = 0x01020304u,
	};
	expectEncoding(MurmurHash().append(Kind::A), {0x04, 0x03, 0x02, 0x01});
	// An enum without a declared underlying type must also take four bytes.
	enum Plain
	{
		Five = 5
	};
	expectEncoding(MurmurHash().append(Five), {5, 0, 0, 0});

	// The identity matrix: 16 doubles in row order, 1.0 on the diagonal.
	std::vector<unsigned char> identity(128, 0);
	for (int i = 0; i < 4; ++i)
	{
		// Diagonal elements are numbers 0, 5, 10 and 15, each 8 bytes long. 1.0 is
		// 0x3ff0000000000000, so only its last two bytes are set: for i = 1 these are bytes 46 and
		// 47.
		identity[(i * 5) * 8 + 6] = 0xf0;
		identity[(i * 5) * 8 + 7] = 0x3f;
	}
	expectEncoding(MurmurHash().append(Imath::M44d()), identity);
	Imath::M44d translate;
	translate[3][0] = 2.0; // row 3, column 0: element 12
	// Element 12 starts at byte 96, and 2.0 is 0x4000000000000000, so byte 103 alone changes. An
	// off-diagonal value is needed because the identity looks the same in row and column order.
	identity[12 * 8 + 7] = 0x40;
	expectEncoding(MurmurHash().append(translate), identity);
}

TEST(MurmurHashTest, AppendsChain)
{
	// Each append continues from the current value with its own call.
	MurmurHash chained;
	chained.append(std::string("a")).append(int32_t(7));
	MurmurHash expected;
	// Length 2 takes in the terminator of the literal, matching what the string append does.
	expected.appendRaw("a", 2);
	const unsigned char seven[] = {7, 0, 0, 0};
	expected.appendRaw(seven, 4);
	EXPECT_EQ(chained, expected);
}

TEST(MurmurHashTest, ToString)
{
	EXPECT_EQ(MurmurHash().toString(), "00000000000000000000000000000000");
	EXPECT_EQ(MurmurHash(0x0123456789abcdefull, 0xfedcba9876543210ull).toString(), "0123456789abcdeffedcba9876543210");
	// Each word is padded to 16 digits. Without the padding, different hashes could print alike,
	// as 1 then 0xa and 0 then 0x1a would.
	EXPECT_EQ(MurmurHash(1, 0xa).toString(), "0000000000000001000000000000000a");
}

TEST(MurmurHashTest, ComparisonAndStdHash)
{
	// Chosen so that a and b differ in the second word only, while c has the largest first word
	// and the smallest second.
	const MurmurHash a(1, 2), b(1, 3), c(2, 0);
	EXPECT_TRUE(a == MurmurHash(1, 2));
	EXPECT_FALSE(a != MurmurHash(1, 2));
	EXPECT_TRUE(a != b);
	EXPECT_TRUE(a != MurmurHash(2, 2));
	// h1 orders first, then h2.
	EXPECT_TRUE(a < b);
	// The first word decides although the second would order them the other way, 3 against 0.
	EXPECT_TRUE(b < c);
	EXPECT_FALSE(c < a);
	EXPECT_FALSE(a < a);

	const std::hash<MurmurHash> hasher;
	EXPECT_EQ(hasher(a), hasher(MurmurHash(1, 2)));
	// Both words take part.
	EXPECT_NE(hasher(a), hasher(b));
	// Swapped words must not collide, which rules out a plain xor or sum of the two.
	EXPECT_NE(hasher(MurmurHash(1, 0)), hasher(MurmurHash(0, 1)));
	// The repeated a is dropped, which needs std::hash and equality to agree.
	std::unordered_set<MurmurHash> set = {a, b, c, a};
	EXPECT_EQ(set.size(), 3u);
}
