// The scan of a .vdb file at open: its header and every grid descriptor checked against the
// file's size before OpenVDB parses what it trusts, and the file kept open for later reads.
#pragma once

#include "io/FileRegion.h"
#include "io/ScanResult.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelVDB
{

/// Reads the header, the file metadata, every grid descriptor with its offsets, each grid's
/// compression flags, metadata (the delayed-load table included) and transform, bounded by the
/// file's size. A file without grid offsets is walked through completely, as OpenVDB reads it
/// all at open.
/// @throw openvdb::IoError naming the file and what is wrong.
FileScan scanFile(int fd, const std::string &fileName);
/// The same, given what fstat said of the descriptor.
FileScan scanFile(int fd, const std::string &fileName, const struct stat &status);

/// A file opened once and scanned: its descriptor is the one every later read of the file goes
/// through, whatever happens to its name; closed when the last reference goes.
class ScannedFile
{
  public:
	/// Opens and scans the file.
	/// @throw openvdb::IoError when the file cannot be opened or fails the scan.
	static std::shared_ptr<ScannedFile> open(const std::string &fileName);
	~ScannedFile();
	ScannedFile(const ScannedFile &) = delete;
	ScannedFile &operator=(const ScannedFile &) = delete;

	const FileScan &scan() const { return m_scan; }
	/// What the file system said of the file as it was opened.
	const struct stat &status() const { return m_status; }
	/// The open descriptor, read with pread only.
	int fd() const { return m_fd; }
	/// The name the file was opened by.
	const std::string &filename() const { return m_fileName; }

	/// The recorded index box of the parent of the instance of that name; false when the name
	/// is no instance or its parent recorded no box.
	bool instanceParentBox(const std::string &gridName, int32_t min[3], int32_t max[3]) const;

  private:
	ScannedFile(int fd, std::string fileName);

	int m_fd;
	struct stat m_status;
	std::string m_fileName;
	FileScan m_scan;
};

} // namespace OstrelVDB
