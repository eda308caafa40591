// The private bytes a first read reads the file into, mapped with huge pages asked for when large.
#include "io/DecodeBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>

namespace OstrelVDB
{

namespace
{

// Since Linux 5.14; older kernels refuse it with EINVAL and the pages fault in as they are written.
#ifndef MADV_POPULATE_WRITE
const int MADV_POPULATE_WRITE = 23;
#endif

// The size of the kernel's transparent huge pages, read once: 2 MiB where the file is missing.
uint64_t hugePageBytes()
{
	static const uint64_t bytes = []
	{
		uint64_t value = 0;
		std::ifstream("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") >> value;
		const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
		return value >= page && (value & (value - 1)) == 0 ? value : uint64_t(2) << 20;
	}();
	return bytes;
}

// A mapping of at least bytes (length set to what was mapped), starting on a huge page so that the
// kernel can back every whole huge page of it; the tail beyond the last one takes plain pages, so
// a buffer just over a huge page does not hold nearly two.
char *mapAligned(uint64_t bytes, uint64_t &length)
{
	const uint64_t huge = hugePageBytes();
	const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
	length = (bytes + page - 1) & ~(page - 1);
	// Mapped one huge page longer, then trimmed to the aligned part.
	const uint64_t mapped = length + huge;
	void *const at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (at == MAP_FAILED)
	{
		throw std::bad_alloc();
	}
	const uintptr_t start = uintptr_t(at), aligned = (start + huge - 1) & ~uintptr_t(huge - 1);
	if (aligned > start)
	{
		::munmap(at, aligned - start);
	}
	if (aligned + length < start + mapped)
	{
		::munmap(reinterpret_cast<void *>(aligned + length), start + mapped - (aligned + length));
	}
	char *const data = reinterpret_cast<char *>(aligned);
	// Both are requests: THP turned off, or a kernel without either, leaves plain pages.
	::madvise(data, length, MADV_HUGEPAGE);
	::madvise(data, length, MADV_POPULATE_WRITE);
	return data;
}

} // namespace

DecodeBuffer::DecodeBuffer(uint64_t bytes)
{
	resize(bytes);
}

DecodeBuffer::~DecodeBuffer()
{
	release();
}

void DecodeBuffer::resize(uint64_t bytes)
{
	if (bytes <= m_capacity)
	{
		m_size = bytes;
		return;
	}
	release();
	if (bytes < hugePageBytes())
	{
		m_heap.reset(new char[bytes]);
		m_data = m_heap.get();
		m_capacity = bytes;
	}
	else
	{
		m_data = mapAligned(bytes, m_capacity);
	}
	m_size = bytes;
}

void DecodeBuffer::trim(uint64_t bytes)
{
	if (bytes == 0)
	{
		release();
		return;
	}
	const uint64_t huge = hugePageBytes();
	const uint64_t kept = (bytes + huge - 1) & ~(huge - 1);
	// Heap bytes stay: below a huge page there is little to give back.
	if (!m_data || m_heap || kept >= m_capacity)
	{
		return;
	}
	::munmap(m_data + kept, m_capacity - kept);
	m_capacity = kept;
	m_size = std::min(m_size, kept);
}

void DecodeBuffer::release()
{
	if (m_data && !m_heap)
	{
		::munmap(m_data, m_capacity);
	}
	m_heap.reset();
	m_data = nullptr;
	m_size = m_capacity = 0;
}

} // namespace OstrelVDB
