// The open file shared by an object, its copies and its unread grids.
#include "LockedFile.h"

#include "io/DescriptorBuild.h"

#include "Ostrel/Exception.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

using namespace OstrelVDB;

namespace
{

// The file's bytes at pos, as many as the buffer holds; false when the file no longer has them.
// @throw std::system_error when the system fails to give bytes the file still holds.
bool readBack(int fd, const std::string &fileName, uint64_t pos, std::vector<char> &bytes)
{
	const size_t length = bytes.size();
	size_t got = 0;
	while (got < length)
	{
		const ssize_t r = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(pos + got));
		if (r < 0 && errno == EINTR)
		{
			continue;
		}
		if (r <= 0)
		{
			const int error = r < 0 ? errno : 0;
			struct stat s;
			if (error == 0 && ::fstat(fd, &s) == 0 && uint64_t(s.st_size) < pos + length)
			{
				return false;
			}
			failedRead(fd, fileName, "", pos, length, got, error);
		}
		got += size_t(r);
	}
	return true;
}

// Whether the file holds the kept bytes at pos. Bytes the file no longer has are a change.
// @throw std::system_error when the system fails to give bytes the file still holds.
bool holds(int fd, const std::string &fileName, uint64_t pos, const char *kept, size_t length)
{
	std::vector<char> bytes(length);
	return readBack(fd, fileName, pos, bytes) && std::memcmp(bytes.data(), kept, length) == 0;
}

// Whether the file still holds what the scan read of the header (with the UUID a writer makes
// anew) and the file metadata.
bool holdsScannedHeader(int fd, const std::string &fileName, const FileScan &scan)
{
	// One read: the metadata follows the header.
	const std::string &header = scan.headerBytes, &metadata = scan.metadataBytes;
	std::vector<char> bytes(header.size() + metadata.size());
	return readBack(fd, fileName, 0, bytes) && std::memcmp(bytes.data(), header.data(), header.size()) == 0 &&
	       std::memcmp(bytes.data() + header.size(), metadata.data(), metadata.size()) == 0;
}

// Whether the file still holds what the scan read of the grid's descriptor: its entry,
// compression flags, metadata and transform.
bool holdsScannedDescriptor(int fd, const std::string &fileName, const FileScan &scan, size_t index)
{
	const GridScan &grid = scan.grids[index];
	if (!holds(fd, fileName, uint64_t(grid.descriptorPos), grid.entryBytes.data(), grid.entryBytes.size()))
	{
		return false;
	}
	// The kept descriptor leaves out the delayed-load tables' values: compare around them.
	const char *kept = scan.descriptorBytes.data() + grid.descriptorOffset;
	const char *const keptEnd = kept + grid.descriptorLength;
	uint64_t pos = uint64_t(grid.headerPos);
	const auto compareUpTo = [&](uint64_t end)
	{
		const size_t length = size_t(end - pos);
		if (length > size_t(keptEnd - kept) || !holds(fd, fileName, pos, kept, length))
		{
			return false;
		}
		kept += length;
		return true;
	};
	for (const auto &[droppedPos, droppedSize] : grid.droppedValues)
	{
		if (!compareUpTo(uint64_t(droppedPos)))
		{
			return false;
		}
		pos = uint64_t(droppedPos) + droppedSize;
	}
	return compareUpTo(uint64_t(grid.topologyPos)) && kept == keptEnd;
}

// An empty grid of the type, made the first time a file holding that type opens: a descriptor is
// made as one of them, whatever the registry holds by the time it is asked for. Kept for the
// process, since a type's name stands for one C++ type, and a prototype per open would cost a
// registry lookup and a grid made and freed on every open.
const openvdb::GridBase &gridPrototype(const std::string &typeName)
{
	static std::mutex mutex;
	static std::map<std::string, openvdb::GridBase::ConstPtr> prototypes;
	std::lock_guard<std::mutex> lock(mutex);
	auto found = prototypes.find(typeName);
	if (found == prototypes.end())
	{
		found = prototypes.emplace(typeName, openvdb::GridBase::createGrid(typeName)).first;
	}
	return *found->second;
}

} // namespace

bool OstrelVDB::holdsScan(int fd, const std::string &fileName, const FileScan &scan)
{
	if (!holdsScannedHeader(fd, fileName, scan))
	{
		return false;
	}
	for (size_t index = 0; index < scan.grids.size(); ++index)
	{
		if (!holdsScannedDescriptor(fd, fileName, scan, index))
		{
			return false;
		}
	}
	return true;
}

VDBObject::LockedFile::LockedFile(const std::string &fileName) : file(ScannedFile::open(fileName)), opened(file->status())
{
	for (const GridScan &grid : file->scan().grids)
	{
		gridPrototype(grid.typeName);
	}
}

void VDBObject::LockedFile::checkUnchanged(size_t index) const
{
	struct stat s;
	if (::fstat(file->fd(), &s) != 0)
	{
		// Says nothing of the file.
		throw std::system_error(errno, std::generic_category(), "could not examine \"" + file->filename() + "\"");
	}
	// An instance is read through its parent's tree, and so its parent's descriptor.
	const FileScan &scan = file->scan();
	const std::string &parent = scan.grids.at(index).instanceParent;
	const size_t treeIndex = parent.empty() ? index : scan.indexOfUniqueName(parent);
	// What a first read builds on besides the tree.
	const int fd = file->fd();
	if (FileIdentity(s).sameSizeAndModificationTime(opened) && holdsScannedHeader(fd, file->filename(), scan) &&
	    holdsScannedDescriptor(fd, file->filename(), scan, index) &&
	    (treeIndex == index || treeIndex >= scan.grids.size() || holdsScannedDescriptor(fd, file->filename(), scan, treeIndex)))
	{
		return;
	}
	throw Ostrel::IOException("VDBObject::findGrid - \"" + file->filename() +
	                          "\" has changed since it was opened; reopen the file to read it");
}

openvdb::GridBase::Ptr VDBObject::LockedFile::descriptor(size_t index)
{
	std::lock_guard<std::mutex> lock(m_builtMutex);
	m_descriptors.resize(file->scan().grids.size());
	if (!m_descriptors[index])
	{
		m_descriptors[index] = buildDescriptor(file->scan(), index, gridPrototype(file->scan().grids[index].typeName));
	}
	return m_descriptors[index];
}

const openvdb::math::Transform &VDBObject::LockedFile::transform(size_t index)
{
	std::lock_guard<std::mutex> lock(m_builtMutex);
	m_transforms.resize(file->scan().grids.size());
	if (!m_transforms[index])
	{
		m_transforms[index] = buildTransform(file->scan(), index);
	}
	return *m_transforms[index];
}
