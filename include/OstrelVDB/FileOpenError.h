// The error of a file that cannot be opened, with the operating system's error number.
#pragma once

#include <string>
#include <utility>

#include <openvdb/Exceptions.h>

namespace OstrelVDB
{

/// A file that cannot be opened or examined (missing, not permitted, a directory). It is an
/// openvdb::IoError, the error of every unreadable file, so callers that catch that catch this;
/// it adds the errno of the failing call and the file's name, for callers that tell the causes
/// apart (Python's FileNotFoundError, PermissionError, IsADirectoryError).
class FileOpenError : public openvdb::IoError
{
  public:
	/// The error with the message, the errno of the failing call and the file's full name.
	FileOpenError(const std::string &message, int errorNumber, std::string fileName)
	    : openvdb::IoError(message), m_errorNumber(errorNumber), m_fileName(std::move(fileName))
	{
	}

	/// The errno of the call that failed (ENOENT, EACCES, EISDIR, ...).
	int errorNumber() const noexcept { return m_errorNumber; }
	/// The name of the file as the caller gave it; the message may show it shortened.
	const std::string &fileName() const noexcept { return m_fileName; }

  private:
	int m_errorNumber;
	std::string m_fileName;
};

} // namespace OstrelVDB
