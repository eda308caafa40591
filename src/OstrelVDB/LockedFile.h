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
// rescans the file by name, uses sameContents.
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
	// A link made or removed (the file renamed over or removed) sets the status-change time too
	// but leaves the contents as they were: the time counts only while the links are as they were.
	bool sameContents(const FileIdentity &other) const
	{
		return sameSizeAndModificationTime(other) && (changedNanoseconds == other.changedNanoseconds || links != other.links);
	}
};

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
