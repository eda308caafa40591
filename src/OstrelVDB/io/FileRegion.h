// Bounded reading of a file's regions with pread: the reader under the scan and the walks.
#pragma once

#include "io/DecodeBuffer.h"

#include <openvdb/Exceptions.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace OstrelVDB
{

inline std::string shownFileName(const std::string &fileName)
{
	const size_t maximum = 240;
	if (fileName.size() <= maximum)
	{
		return fileName;
	}
	return fileName.substr(0, maximum / 2) + "..." + fileName.substr(fileName.size() - maximum / 2);
}

/// The text cut to that many characters (and "..."), each unprintable one shown as "?": what a
/// file or a library says stays short and printable in a message.
inline std::string clipped(const std::string &text, size_t maximum = 64)
{
	std::string result;
	for (size_t i = 0; i < text.size() && i < maximum; ++i)
	{
		const unsigned char c = static_cast<unsigned char>(text[i]);
		result += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
	}
	if (text.size() > maximum)
	{
		result += "...";
	}
	return result;
}

/// The file ended before bytes it held when it was opened: it was truncated since.
struct FileShortened : openvdb::IoError
{
	using openvdb::IoError::IoError;
};

/// Why n bytes at pos could not all be read, got of them read: the file no longer holds them
/// (FileShortened), or the system failed to give bytes the file still holds (a
/// std::system_error, which says nothing of the file and may pass).
[[noreturn]] inline void failedRead(int fd, const std::string &fileName, const std::string &where, uint64_t pos, uint64_t n, uint64_t got,
                                    int error)
{
	const std::string what =
	    "\"" + shownFileName(fileName) + "\": " + where + "could not read " + std::to_string(n) + " bytes at offset " + std::to_string(pos);
	if (error != 0)
	{
		throw std::system_error(error, std::generic_category(), what);
	}
	struct stat s;
	if (::fstat(fd, &s) != 0)
	{
		throw std::system_error(errno, std::generic_category(), what);
	}
	if (uint64_t(s.st_size) < pos + n)
	{
		throw FileShortened(what + " (the file is shorter than when it was opened)");
	}
	throw std::system_error(EIO, std::generic_category(),
	                        what + " (the read stopped after " + std::to_string(got) + " bytes the file still holds)");
}

// Names what is being read in every message.
struct Context
{
	const std::string *fileName;
	std::string where;

	[[noreturn]] void fail(const std::string &what) const
	{
		throw openvdb::IoError("\"" + shownFileName(*fileName) + "\": " + where + what);
	}
};

/// Reads the n bytes at pos into memory, every one of them.
/// @throw FileShortened, std::system_error as failedRead says.
inline void readFully(int fd, uint64_t pos, uint64_t n, unsigned char *memory, const Context &context)
{
	uint64_t got = 0;
	while (got < n)
	{
		const ssize_t r = ::pread(fd, memory + got, n - got, static_cast<off_t>(pos + got));
		if (r < 0 && errno == EINTR)
		{
			continue;
		}
		if (r <= 0)
		{
			failedRead(fd, *context.fileName, context.where, pos, n, got, r < 0 ? errno : 0);
		}
		got += static_cast<uint64_t>(r);
	}
}

// pread through a window of the file, so that neighbouring small reads cost one call. The window
// before the last stays too: a scan that skips a long value and comes back for the bytes before
// it reads nothing twice. A keeping reader instead keeps all it reads until told to let go, for a
// walk whose bytes are decoded afterwards.
class Reader
{
  public:
	Reader(int fd, uint64_t fileSize, size_t window) : m_fd(fd), m_fileSize(fileSize), m_window(window) {}
	// Over bytes already read into memory, which stood at base in the file.
	Reader(const unsigned char *memory, uint64_t base, uint64_t length) : m_fd(-1), m_fileSize(base + length), m_window(0), m_memory(memory)
	{
		m_current.start = base;
		m_current.length = length;
	}

	// Over [start, end) of the file, read forwards a step at a time with every byte kept, one
	// contiguous run from the last dropBefore() on: a region read once, whose bytes stay for a
	// decode after the walk.
	static Reader keeping(int fd, uint64_t start, uint64_t end, size_t step)
	{
		Reader reader(fd, end, step);
		reader.m_keeping = true;
		reader.m_current.start = start;
		return reader;
	}

	// Keeping: room for that many bytes from the start, so that a run whose size is known is read
	// into one buffer, never copied into a larger one.
	void reserveKept(uint64_t capacity)
	{
		if (capacity > m_current.capacity)
		{
			resizeKept(std::min(capacity, m_fileSize - m_current.start));
		}
	}

	// Keeping: the kept bytes from pos up to end, read now where a walk skipped over them.
	const unsigned char *kept(uint64_t pos, uint64_t end, const Context &context)
	{
		if (end > m_current.start + m_current.length)
		{
			keepUpTo(end - 1, 1, context);
		}
		return keptData() + (pos - m_current.start);
	}

	// Keeping: lets go of the bytes before pos, which must be held or just past them, and of the
	// room beyond what is held and capacity.
	void dropBefore(uint64_t pos, uint64_t capacity)
	{
		Window &w = m_current;
		const uint64_t dropped = std::min(pos - w.start, w.length);
		if (dropped < w.length)
		{
			std::memmove(keptData(), keptData() + dropped, w.length - dropped);
		}
		w.start += dropped;
		w.length -= dropped;
		if (w.capacity > std::max(w.length, capacity))
		{
			resizeKept(std::max(w.length, capacity));
		}
	}

	// Every byte pread has given this reader.
	uint64_t bytesRead() const { return m_bytesRead; }

	// n bytes at pos, which the caller has checked lie inside the file; valid until the next call.
	const unsigned char *bytes(uint64_t pos, uint64_t n, const Context &context)
	{
		if (m_current.holds(pos, n))
		{
			return (m_memory ? m_memory : (m_keeping ? keptData() : m_current.buffer.get())) + (pos - m_current.start);
		}
		if (m_keeping)
		{
			return keepUpTo(pos, n, context);
		}
		if (m_memory)
		{
			context.fail("could not read " + std::to_string(n) + " bytes at offset " + std::to_string(pos) + " (past the bytes read)");
		}
		if (m_previous.holds(pos, n))
		{
			return m_previous.buffer.get() + (pos - m_previous.start);
		}
		std::swap(m_current, m_previous);
		Window &w = m_current;
		const uint64_t wanted = std::min<uint64_t>(std::max<uint64_t>(n, m_window), m_fileSize - pos);
		if (w.capacity < wanted)
		{
			// Not zeroed first: only the bytes read are looked at.
			w.buffer.reset(new unsigned char[wanted]);
			w.capacity = wanted;
		}
		uint64_t got = 0;
		int error = 0;
		while (got < wanted)
		{
			const ssize_t r = ::pread(m_fd, w.buffer.get() + got, wanted - got, static_cast<off_t>(pos + got));
			if (r < 0 && errno == EINTR)
			{
				continue;
			}
			if (r <= 0)
			{
				error = r < 0 ? errno : 0;
				break;
			}
			got += static_cast<uint64_t>(r);
		}
		m_bytesRead += got;
		w.start = pos;
		w.length = got;
		if (got < n)
		{
			w.length = 0;
			failedRead(m_fd, *context.fileName, context.where, pos, n, got, error);
		}
		return w.buffer.get();
	}

  private:
	// Reads on from what is held to past pos + n (a step further where the region allows), so
	// that bytes a walk skipped are read on the way and none is read twice.
	const unsigned char *keepUpTo(uint64_t pos, uint64_t n, const Context &context)
	{
		Window &w = m_current;
		if (pos < w.start || n > m_fileSize - pos)
		{
			context.fail("could not read " + std::to_string(n) + " bytes at offset " + std::to_string(pos) + " (outside the bytes kept)");
		}
		const uint64_t heldEnd = w.start + w.length;
		const uint64_t wanted = std::min<uint64_t>(std::max<uint64_t>(pos + n, heldEnd + m_window), m_fileSize) - w.start;
		if (w.capacity < wanted)
		{
			resizeKept(std::max<uint64_t>(wanted, std::min<uint64_t>(2 * w.capacity, m_fileSize - w.start)));
		}
		int error = 0;
		const uint64_t heldBefore = w.length;
		while (w.length < wanted)
		{
			const ssize_t r = ::pread(m_fd, keptData() + w.length, wanted - w.length, static_cast<off_t>(w.start + w.length));
			if (r < 0 && errno == EINTR)
			{
				continue;
			}
			if (r <= 0)
			{
				error = r < 0 ? errno : 0;
				break;
			}
			w.length += static_cast<uint64_t>(r);
		}
		m_bytesRead += w.length - heldBefore;
		if (w.start + w.length < pos + n)
		{
			const uint64_t got = w.start + w.length > pos ? w.start + w.length - pos : 0;
			failedRead(m_fd, *context.fileName, context.where, pos, n, got, error);
		}
		return keptData() + (pos - w.start);
	}

	unsigned char *keptData() const { return m_kept ? reinterpret_cast<unsigned char *>(m_kept->data()) : nullptr; }

	// Smaller: what lies beyond is given back (the pages touched before stay for the next bytes).
	// Larger: a buffer of that size that the bytes held are copied into.
	void resizeKept(uint64_t capacity)
	{
		Window &w = m_current;
		if (m_kept && capacity <= m_kept->capacity())
		{
			m_kept->trim(std::max<uint64_t>(capacity, 1));
		}
		else
		{
			std::unique_ptr<DecodeBuffer> grown(new DecodeBuffer(std::max<uint64_t>(capacity, 1)));
			if (w.length > 0)
			{
				std::memcpy(grown->data(), m_kept->data(), w.length);
			}
			m_kept = std::move(grown);
		}
		w.capacity = m_kept->capacity();
	}

	struct Window
	{
		std::unique_ptr<unsigned char[]> buffer;
		uint64_t capacity = 0;
		uint64_t start = 0;
		uint64_t length = 0;

		bool holds(uint64_t pos, uint64_t n) const { return pos >= start && pos + n <= start + length; }
	};

	int m_fd;
	uint64_t m_fileSize;
	size_t m_window;
	const unsigned char *m_memory = nullptr;
	bool m_keeping = false;
	uint64_t m_bytesRead = 0;
	std::unique_ptr<DecodeBuffer> m_kept;
	Window m_current;
	Window m_previous;
};

// A position inside a region of the file that nothing read may leave.
class Cursor
{
  public:
	Cursor(Reader &reader, uint64_t pos, uint64_t end, const Context &context)
	    : m_reader(reader), m_pos(pos), m_end(end), m_context(context)
	{
	}

	uint64_t pos() const { return m_pos; }
	uint64_t end() const { return m_end; }
	uint64_t remaining() const { return m_pos < m_end ? m_end - m_pos : 0; }
	const Context &context() const { return m_context; }
	Reader &reader() const { return m_reader; }

	[[noreturn]] void fail(const std::string &what) const { m_context.fail(what); }

	void need(uint64_t n, const char *what) const
	{
		if (n > remaining())
		{
			fail(std::string(what) + " (" + std::to_string(n) + " bytes at offset " + std::to_string(m_pos) + ") runs past offset " +
			     std::to_string(m_end));
		}
	}

	const unsigned char *take(uint64_t n, const char *what)
	{
		need(n, what);
		const unsigned char *p = n ? m_reader.bytes(m_pos, n, m_context) : nullptr;
		m_pos += n;
		return p;
	}

	void skip(uint64_t n, const char *what)
	{
		need(n, what);
		m_pos += n;
	}

	template <typename T> T read(const char *what)
	{
		T value;
		std::memcpy(&value, take(sizeof(T), what), sizeof(T));
		return value;
	}

	bool readBool(const char *what)
	{
		const uint8_t value = read<uint8_t>(what);
		if (value > 1)
		{
			fail(std::string(what) + " is " + std::to_string(value) + ", not a bool");
		}
		return value != 0;
	}

	std::string readString(const char *what, uint64_t maximum = std::numeric_limits<uint64_t>::max())
	{
		const uint32_t length = read<uint32_t>(what);
		if (length > maximum)
		{
			fail(std::string(what) + " claims " + std::to_string(length) + " bytes, more than " + std::to_string(maximum));
		}
		const unsigned char *p = take(length, what);
		return std::string(reinterpret_cast<const char *>(p), length);
	}

  private:
	Reader &m_reader;
	uint64_t m_pos;
	uint64_t m_end;
	const Context &m_context;
};

} // namespace OstrelVDB
