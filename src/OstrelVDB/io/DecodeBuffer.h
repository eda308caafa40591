// The private bytes a first read reads the file into: large ones mapped by the read itself with
// huge pages asked for, so that touching them fresh costs a fault every 2 MiB, not every 4 KiB.
#pragma once

#include <cstdint>
#include <memory>

namespace OstrelVDB
{

/// A buffer of bytes, not zeroed. Below a huge page it comes from the heap; from there on it is a
/// mapping of its own that starts on a huge page, with MADV_HUGEPAGE asked for and its pages
/// faulted in by one MADV_POPULATE_WRITE (both without effect where the kernel refuses them).
class DecodeBuffer
{
  public:
	DecodeBuffer() = default;
	/// A buffer of that many bytes.
	/// @throw std::bad_alloc when the memory cannot be had.
	explicit DecodeBuffer(uint64_t bytes);
	~DecodeBuffer();
	DecodeBuffer(const DecodeBuffer &) = delete;
	DecodeBuffer &operator=(const DecodeBuffer &) = delete;

	/// Makes the buffer that many bytes long: within what it holds, its memory and bytes are
	/// kept (pages already touched cost nothing again); beyond, it is replaced and its bytes lost.
	/// @throw std::bad_alloc when the memory cannot be had; the buffer is then empty.
	void resize(uint64_t bytes);
	/// Gives back what it holds beyond that many bytes (rounded up to a huge page when mapped),
	/// keeping the rest: a buffer reused for smaller bytes holds no more than it needs.
	void trim(uint64_t bytes);
	/// Gives the memory back; the buffer is empty.
	void release();

	char *data() const { return m_data; }
	uint64_t size() const { return m_size; }
	/// The bytes it holds, at least its size.
	uint64_t capacity() const { return m_capacity; }

  private:
	char *m_data = nullptr;
	uint64_t m_size = 0;
	uint64_t m_capacity = 0;
	// Set when the bytes are from the heap; otherwise a non-null m_data is a mapping.
	std::unique_ptr<char[]> m_heap;
};

} // namespace OstrelVDB
