// An input stream over bytes in memory, seekable within them, carrying OpenVDB's stream metadata
// as OpenVDB's own file reader sets it.
#pragma once

#include "io/FileScan.h"

#include <openvdb/io/io.h>

#include <istream>
#include <streambuf>

namespace OstrelVDB
{

/// A read-only stream buffer over [begin, end), whose positions count from base.
class MemoryStreamBuf : public std::streambuf
{
  public:
	MemoryStreamBuf(const char *begin, const char *end, std::streamoff base = 0) : m_base(base)
	{
		char *b = const_cast<char *>(begin);
		setg(b, b, const_cast<char *>(end));
	}

  protected:
	pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
	{
		off_type at = off;
		if (dir == std::ios_base::cur)
		{
			at += gptr() - eback() + m_base;
		}
		else if (dir == std::ios_base::end)
		{
			at += egptr() - eback() + m_base;
		}
		return seekpos(pos_type(at), std::ios_base::in);
	}

	pos_type seekpos(pos_type pos, std::ios_base::openmode) override
	{
		const off_type at = off_type(pos) - m_base;
		if (at < 0 || at > egptr() - eback())
		{
			return pos_type(off_type(-1));
		}
		setg(eback(), eback() + at, egptr());
		return pos;
	}

  private:
	std::streamoff m_base;
};

/// Tags a stream as OpenVDB's file reader tags its input: the file's format and library
/// versions and a seekable file's stream metadata, then the grid's compression flags.
inline void tagAsFile(std::istream &is, const FileScan &scan, openvdb::io::StreamMetadata::Ptr &meta, uint32_t compression)
{
	meta->setSeekable(true);
	meta->setFileVersion(scan.fileVersion);
	meta->setLibraryVersion(openvdb::VersionId(scan.libraryMajor, scan.libraryMinor));
	meta->setCompression(compression);
	openvdb::io::setStreamMetadataPtr(is, meta, /*transfer=*/false);
	openvdb::io::setVersion(is, openvdb::VersionId(scan.libraryMajor, scan.libraryMinor), scan.fileVersion);
	openvdb::io::setDataCompression(is, compression);
}

} // namespace OstrelVDB
