// The framework's 128-bit hash (MurmurHash3 x64 128, continued from the current value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

namespace Ostrel
{

/// A 128-bit hash value of two 64-bit words, zero by default. Every append is one MurmurHash3
/// x64 128 pass over the appended bytes, seeded with the current words and finalised with the
/// length of that append, so the way data is cut into appends is part of the value.
class MurmurHash
{
  public:
	MurmurHash() = default;
	MurmurHash(uint64_t h1, uint64_t h2) : m_h1(h1), m_h2(h2) {}

	uint64_t h1() const { return m_h1; }
	uint64_t h2() const { return m_h2; }

	/// Hashes byteCount bytes in memory order; elementSize is accepted for the caller's
	/// documentation only and does not change the value.
	void appendRaw(const void *data, size_t byteCount, int elementSize = 1);

	/// 16 bytes: h1 then h2, each little-endian.
	MurmurHash &append(const MurmurHash &other);
	/// The characters followed by one zero byte.
	MurmurHash &append(const std::string &text);
	/// The characters followed by one zero byte (so that literals never turn into bool).
	MurmurHash &append(const char *text);
	/// One byte, 1 or 0.
	MurmurHash &append(bool value);
	/// 4 little-endian bytes.
	MurmurHash &append(int32_t value);
	MurmurHash &append(uint32_t value);
	/// 8 little-endian bytes.
	MurmurHash &append(int64_t value);
	MurmurHash &append(uint64_t value);
	/// The IEEE bit pattern, 4 or 8 little-endian bytes.
	MurmurHash &append(float value);
	MurmurHash &append(double value);
	/// 12 bytes: x, y, z as 32-bit little-endian integers, in one append.
	MurmurHash &append(const Imath::V3i &value);
	/// 128 bytes: the 16 doubles in row order, in one append.
	MurmurHash &append(const Imath::M44d &value);

	/// Enumerations: their value as a 32-bit integer, 4 little-endian bytes.
	template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>> MurmurHash &append(E value)
	{
		return append(static_cast<uint32_t>(value));
	}

	/// 32 lower-case hex digits: h1 then h2, most significant digit first.
	std::string toString() const;

	bool operator==(const MurmurHash &other) const { return m_h1 == other.m_h1 && m_h2 == other.m_h2; }
	bool operator!=(const MurmurHash &other) const { return !(*this == other); }
	bool operator<(const MurmurHash &other) const { return m_h1 < other.m_h1 || (m_h1 == other.m_h1 && m_h2 < other.m_h2); }

  private:
	uint64_t m_h1 = 0;
	uint64_t m_h2 = 0;
};

} // namespace Ostrel

template <> struct std::hash<Ostrel::MurmurHash>
{
	size_t operator()(const Ostrel::MurmurHash &h) const noexcept { return static_cast<size_t>(h.h1() ^ (h.h2() * 0x9e3779b97f4a7c15ull)); }
};
