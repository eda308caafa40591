// The open file that a VDBObject, its copies and its grids still to be read share: the scanned
// descriptor every read goes through, the mutex that serialises those reads, and what was built
// of the file on demand. Private to the plug-in.
#pragma once

#include "OstrelVDB/VDBObject.h"

#include "io/FileScan.h"

#include <openvdb/Grid.h>

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelVDB
{

// What the file system says of a file. A first read compares only the size and the modification
// time, and tells a rewrite that keeps both by the bytes (see LockedFile::checkUnchanged): times of
// the status, links, owner and mode change without the contents. A sequence's refresh, which
// rescans the file by name, keeps a frame unread while sameStatus holds, and by its bytes
// (holdsScan) when only the status-change time moved.
struct FileIdentity
{
	uint64_t device = 0;
	uint64_t inode = 0;
	uint64_t size = 0;
	int64_t modifiedNanoseconds = 0;
	int64_t changedNanoseconds = 0;
	uint64_t links = 0;

	explicit FileIdentity(const struct stat &s)
	    : device(s.st_dev), inode(s.st_ino), size(s.st_size),
	      modifiedNanoseconds(int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec),
	      changedNanoseconds(int64_t(s.st_ctim.tv_sec) * 1000000000 + s.st_ctim.tv_nsec), links(s.st_nlink)
	{
	}
	FileIdentity() = default;

	bool sameFile(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
	bool sameSizeAndModificationTime(const FileIdentity &other) const
	{
		return size == other.size && modifiedNanoseconds == other.modifiedNanoseconds;
	}
	// Every write moves the status-change time, which no call can set back; so do a link made or
	// removed and a change of mode or owner, which leave the contents as they were.
	bool sameStatus(const FileIdentity &other) const
	{
		return sameSizeAndModificationTime(other) && changedNanoseconds == other.changedNanoseconds;
	}
};

// Whether the open file still holds what the scan read: the header with the UUID a writer makes
// anew, the file metadata and every grid's descriptor (all that the scan's records come from).
// @throw std::system_error when the system fails to give bytes the file still holds.
bool holdsScan(int fd, const std::string &fileName, const FileScan &scan);

struct VDBObject::LockedFile
{
	// The file as it was opened and scanned: every read goes through its descriptor.
	std::shared_ptr<const ScannedFile> file;
	std::recursive_mutex mutex;
	// What the file was when it was opened.
	FileIdentity opened;
	// Grids whose bytes failed to read, by their index in the scan, with the failure: no copy of
	// the object reads them again. Under the mutex.
	std::map<size_t, std::exception_ptr> failedLoads;

	// Opens and scans the file.
	explicit LockedFile(const std::string &fileName);
	// A file truncated or rewritten in place since it was opened would mix descriptors of one
	// version with voxels of another, so it is refused: its size and modification time, its
	// header (with the UUID a writer makes anew) and the grid's descriptor are compared with what
	// the scan read. A file replaced by another (renamed over, removed) is still open as it was
	// and reads as before.
	// @throw Ostrel::IOException for a file truncated or rewritten in place; std::system_error
	// when the bytes cannot be read again.
	void checkUnchanged(size_t index) const;
	// The grid's descriptor, built from the scan's bytes when first asked for.
	openvdb::GridBase::Ptr descriptor(size_t index);
	// The grid's transform, for its bound.
	const openvdb::math::Transform &transform(size_t index);

  private:
	// Guards what is built on demand, apart from the reads.
	std::mutex m_builtMutex;
	std::vector<openvdb::GridBase::Ptr> m_descriptors;
	std::vector<openvdb::math::Transform::Ptr> m_transforms;
};

} // namespace OstrelVDB
