// A grid record: the lazy first read under the file's mutex, the hash cache and copy on write.
#include "HashedGrid.h"

#include "hash/GridHash.h"
#include "io/ClippedDecode.h"
#include "io/GridDecode.h"

#include "Ostrel/Exception.h"
#include "OstrelVDB/FileClosedError.h"

#include <openvdb/io/io.h>
#include <openvdb/math/Maps.h>

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>

using namespace OstrelVDB;

namespace
{

// The transform as it is, map for map. OpenVDB's own copies rebuild a linear map from its matrix
// and simplify it, which changes its type or its last bits (a voxel size of 0.1 came back as
// 0.10000000000002274), and with them the grid's hash. The map is not shared with the source:
// maps can be edited in place through Transform::baseMap().
openvdb::math::Transform::Ptr exactTransform(const openvdb::math::Transform &transform)
{
	if (!openvdb::math::MapRegistry::isRegistered(transform.mapType()))
	{
		// A map type the host did not register cannot be read back: OpenVDB's copy is the best
		// there is.
		return transform.copy();
	}
	std::stringstream bytes(std::ios::in | std::ios::out | std::ios::binary);
	transform.write(bytes);
	// Read as this library's own format, which is what was just written.
	openvdb::io::setCurrentVersion(static_cast<std::istream &>(bytes));
	auto copy = std::make_shared<openvdb::math::Transform>();
	copy->read(bytes);
	return copy;
}

// A copy sharing nothing with the grid, equal to it byte for byte and so of the same hash.
openvdb::GridBase::Ptr exactCopy(const openvdb::GridBase &grid)
{
	openvdb::GridBase::Ptr copy = grid.deepCopyGrid();
	copy->setTransform(exactTransform(grid.transform()));
	return copy;
}

// Whether the record's pointer is the grid's only holder. use_count() is a relaxed load and orders
// nothing: an edit in place could race with the last reads of a holder that has just let go. Taking
// and dropping a reference is a read-modify-write of the same count, later in its order than that
// holder's release, so it acquires whatever the holder did before letting go. (An acquire fence
// would do the same, but ThreadSanitizer does not model fences.)
bool soleHolder(const openvdb::GridBase::Ptr &grid)
{
	if (grid.use_count() != 1)
	{
		return false;
	}
	{
		const openvdb::GridBase::Ptr probe = grid;
	}
	return true;
}

// zlib's word for its allocation failing, which OpenVDB's zip reader passes on in a RuntimeError.
bool passingFailure(const openvdb::Exception &e)
{
	return std::string(e.what()).find("insufficient memory") != std::string::npos;
}

} // namespace

// Decodes the grid with decode under the file's mutex, with the checks of every first read: a
// failure the file's bytes decide, remembered when remember is set, is given again by every later
// access of the object and its copies. A file changed meanwhile explains whatever went wrong.
// Only the walk's refusals and OpenVDB's, and a logic error of a reader fed those bytes, are the
// file's; memory, the system and the thread pool (TBB failing to start a thread throws a plain
// std::runtime_error) may pass, so they go to the caller as they are and the next access reads
// again. operation names the call in messages.
openvdb::GridBase::Ptr VDBObject::HashedGrid::checkedDecode(LockedFile &lockedFile, const char *operation, bool remember,
                                                            const std::function<openvdb::GridBase::Ptr()> &decode) const
{
	const auto failed = lockedFile.failedLoads.find(m_index);
	if (failed != lockedFile.failedLoads.end())
	{
		std::rethrow_exception(failed->second);
	}
	lockedFile.checkUnchanged(m_index);
	// As OpenVDB's file reader, a grid of a type no longer registered is not read; nothing of the
	// file is wrong, so the next access tries again.
	const GridScan &scanned = lockedFile.file->scan().grids[m_index];
	if (!openvdb::GridBase::isRegistered(scanned.typeName))
	{
		throw openvdb::KeyError("Cannot read grid " + scanned.name + " from " + lockedFile.file->filename() + ": grid type " +
		                        scanned.typeName + " is not registered");
	}

	const auto fileFailure = [&](std::exception_ptr failure)
	{
		if (remember)
		{
			lockedFile.failedLoads.emplace(m_index, failure);
		}
		std::rethrow_exception(failure);
	};
	openvdb::GridBase::Ptr grid;
	try
	{
		grid = decode();
	}
	catch (...)
	{
		lockedFile.checkUnchanged(m_index);
		try
		{
			throw;
		}
		catch (const FileShortened &)
		{
			throw Ostrel::IOException(std::string(operation) + " - \"" + lockedFile.file->filename() +
			                          "\" has changed since it was opened; reopen the file to read it");
		}
		catch (const openvdb::IoError &)
		{
			// The walk's refusal names the file and the grid already.
			fileFailure(std::current_exception());
		}
		catch (const openvdb::Exception &e)
		{
			if (passingFailure(e))
			{
				throw;
			}
			fileFailure(voxelFailure(lockedFile, operation, e));
		}
		catch (const std::logic_error &e)
		{
			fileFailure(voxelFailure(lockedFile, operation, e));
		}
	}
	// Bytes read while the file changed may be of two versions: nothing of them is handed out.
	lockedFile.checkUnchanged(m_index);
	return grid;
}

// A failure of the grid's bytes, in a message naming the grid and the file.
std::exception_ptr VDBObject::HashedGrid::voxelFailure(LockedFile &lockedFile, const char *operation, const std::exception &e) const
{
	const std::string &name = lockedFile.file->scan().grids[m_index].name;
	return std::make_exception_ptr(Ostrel::IOException(std::string(operation) + " - cannot load the voxels of grid \"" + name + "\" of \"" +
	                                                   lockedFile.file->filename() + "\": " + clipped(e.what(), 300)));
}

VDBObject::HashedGrid::HashedGrid(openvdb::GridBase::Ptr grid, std::shared_ptr<LockedFile> lockedFile, size_t index)
    : m_grid(std::move(grid)), m_read(!(lockedFile && lockedFile->file)), m_hashValid(false), m_lockedFile(std::move(lockedFile)),
      m_index(index)
{
}

VDBObject::HashedGrid::HashedGrid(const HashedGrid &other) : m_read(true), m_hashValid(false)
{
	*this = other;
}

VDBObject::HashedGrid &VDBObject::HashedGrid::operator=(const HashedGrid &other)
{
	if (this == &other)
	{
		return *this;
	}

	openvdb::GridBase::Ptr grid;
	std::shared_ptr<LockedFile> lockedFile;
	if (other.m_read.load(std::memory_order_acquire))
	{
		grid = other.m_grid;
	}
	else if ((lockedFile = std::atomic_load(&other.m_lockedFile)) && lockedFile->file)
	{
		// Another thread may be reading the source's grid: take grid and file reference as one
		// pair, so that the copy never holds a descriptor without the file to read it from.
		std::lock_guard<std::recursive_mutex> lock(lockedFile->mutex);
		grid = std::atomic_load(&other.m_grid);
		lockedFile = std::atomic_load(&other.m_lockedFile);
	}
	else
	{
		grid = std::atomic_load(&other.m_grid);
	}

	bool handedOut;
	{
		std::lock_guard<std::mutex> lock(other.m_hashMutex);
		handedOut = other.m_handedOut;
	}
	const bool hashValid = other.m_hashValid.load(std::memory_order_acquire);
	m_read.store(!(lockedFile && lockedFile->file) && !other.m_closed, std::memory_order_relaxed);
	m_closed = other.m_closed;
	m_grid = std::move(grid);
	m_hashValid.store(hashValid, std::memory_order_relaxed);
	m_hash = hashValid ? other.m_hash : Ostrel::MurmurHash();
	m_lockedFile = std::move(lockedFile);
	m_index = other.m_index;
	m_handedOut = handedOut;
	return *this;
}

openvdb::GridBase::ConstPtr VDBObject::HashedGrid::metadata() const
{
	if (m_read.load(std::memory_order_acquire))
	{
		return m_grid;
	}
	if (openvdb::GridBase::Ptr grid = std::atomic_load(&m_grid))
	{
		return grid;
	}
	// Built when first asked for, shared by every record of the file that describes that grid.
	// A read that ends meanwhile has stored the full grid, which the descriptor must not replace.
	if (const std::shared_ptr<LockedFile> lockedFile = std::atomic_load(&m_lockedFile))
	{
		openvdb::GridBase::Ptr expected;
		std::atomic_compare_exchange_strong(&m_grid, &expected, lockedFile->descriptor(m_index));
	}
	return std::atomic_load(&m_grid);
}

bool VDBObject::HashedGrid::unread(size_t &index) const
{
	if (m_read.load(std::memory_order_acquire))
	{
		return false;
	}
	index = m_index;
	return true;
}

openvdb::GridBase::Ptr VDBObject::HashedGrid::grid() const
{
	if (m_read.load(std::memory_order_acquire))
	{
		return m_grid;
	}
	if (m_closed)
	{
		throw FileClosedError(m_grid->getName());
	}
	// Our own reference keeps the mutex alive while it is held, even when the read drops the
	// record's reference and with it the last other one.
	const std::shared_ptr<LockedFile> lockedFile = std::atomic_load(&m_lockedFile);
	if (lockedFile && lockedFile->file)
	{
		std::lock_guard<std::recursive_mutex> lock(lockedFile->mutex);
		// Another thread may have read the grid while this one waited for the mutex; reading
		// again would hand out a second grid for one record.
		if (std::atomic_load(&m_lockedFile))
		{
			read(*lockedFile);
		}
	}
	return std::atomic_load(&m_grid);
}

void VDBObject::HashedGrid::read(LockedFile &lockedFile) const
{
	openvdb::GridBase::Ptr full =
	    checkedDecode(lockedFile, "VDBObject::findGrid", true, [&] { return decodeGrid(*lockedFile.file, m_index); });
	std::atomic_store(&m_grid, std::move(full));
	std::atomic_store(&m_lockedFile, std::shared_ptr<LockedFile>());
	m_read.store(true, std::memory_order_release);
}

VDBObject::HashedGrid::HashedContents VDBObject::HashedGrid::hashedContents() const
{
	if (!m_read.load(std::memory_order_acquire))
	{
		const std::shared_ptr<LockedFile> lockedFile = std::atomic_load(&m_lockedFile);
		if (lockedFile && lockedFile->file)
		{
			// Descriptor and file as one pair: a read that ends in between must not give the read
			// grid with the file's name.
			std::lock_guard<std::recursive_mutex> lock(lockedFile->mutex);
			if (std::atomic_load(&m_lockedFile))
			{
				return {metadata(), true, lockedFile->file->filename(), lockedFile->file->scan().uuid};
			}
		}
	}
	return {metadata(), false, std::string(), std::string()};
}

bool VDBObject::HashedGrid::isRead() const
{
	return m_read.load(std::memory_order_acquire);
}

Ostrel::MurmurHash VDBObject::HashedGrid::hash() const
{
	if (m_hashValid.load(std::memory_order_acquire))
	{
		return m_hash;
	}

	std::lock_guard<std::mutex> lock(m_hashMutex);
	if (m_hashValid.load(std::memory_order_relaxed))
	{
		return m_hash;
	}

	// A grid handed out for editing has been read, so m_grid is read plainly. While its caller
	// holds it, it may still change: its value is not kept. Asked first, so that the last
	// holder's edits are acquired before the grid is serialised.
	const bool keep = !m_handedOut || soleHolder(m_grid);

	// A descriptor stands for a grid of one write of one file only: equal descriptors of two
	// files may hold different voxels, and so may two writes reached by one name (a relative name
	// from two folders, a file replaced by rename between two opens). The file's identifier is
	// new at every write.
	const HashedContents contents = hashedContents();
	Ostrel::MurmurHash h = contents.grid ? gridHash(*contents.grid) : Ostrel::MurmurHash();
	if (contents.unread)
	{
		h.append(contents.fileName);
		h.append(contents.fileUuid);
	}
	if (keep)
	{
		m_handedOut = false;
		m_hash = h;
		m_hashValid.store(true, std::memory_order_release);
	}
	return h;
}

bool VDBObject::HashedGrid::hashValid() const
{
	return m_hashValid.load(std::memory_order_acquire);
}

void VDBObject::HashedGrid::markedAsEdited()
{
	// Whoever else holds the grid (a copy of the object, an earlier caller) must not see the edit.
	if (m_grid && !soleHolder(m_grid))
	{
		m_grid = exactCopy(*m_grid);
	}
	// Invalidated even without a copy: the grid is handed out for editing, and a stale hash
	// would make the edited object equal its unedited copies.
	markedAsHandedOut();
}

void VDBObject::HashedGrid::markedAsHandedOut()
{
	std::lock_guard<std::mutex> lock(m_hashMutex);
	m_hashValid.store(false, std::memory_order_relaxed);
	m_hash = Ostrel::MurmurHash();
	m_handedOut = true;
}

bool VDBObject::HashedGrid::heldForEditing() const
{
	std::lock_guard<std::mutex> lock(m_hashMutex);
	if (!m_handedOut)
	{
		return false;
	}
	// Once the record alone holds it, the grid changes only through a writable lookup, which
	// copies it first when shared: the mark can go, so that the record and its copies cache
	// their hashes again.
	if (soleHolder(m_grid))
	{
		m_handedOut = false;
		return false;
	}
	return true;
}

void VDBObject::HashedGrid::snapshot()
{
	m_grid = exactCopy(*m_grid);
	std::lock_guard<std::mutex> lock(m_hashMutex);
	m_hashValid.store(false, std::memory_order_relaxed);
	m_hash = Ostrel::MurmurHash();
	m_handedOut = false;
}

void VDBObject::HashedGrid::closeFile()
{
	if (m_read.load(std::memory_order_acquire) || m_closed)
	{
		return;
	}
	// Both from the file while it is still at hand; neither is computed again.
	metadata();
	hash();
	m_closed = true;
	std::atomic_store(&m_lockedFile, std::shared_ptr<LockedFile>());
}

openvdb::GridBase::Ptr VDBObject::HashedGrid::clippedGrid(const openvdb::BBoxd &worldBox, ReadStatistics *statistics) const
{
	if (statistics)
	{
		*statistics = ReadStatistics();
	}
	if (!m_read.load(std::memory_order_acquire) && m_closed)
	{
		throw FileClosedError(m_grid->getName());
	}
	if (!m_read.load(std::memory_order_acquire))
	{
		const std::shared_ptr<LockedFile> lockedFile = std::atomic_load(&m_lockedFile);
		if (lockedFile && lockedFile->file)
		{
			std::lock_guard<std::recursive_mutex> lock(lockedFile->mutex);
			// Still to be read once the mutex is held: read from the file, the record untouched.
			if (std::atomic_load(&m_lockedFile))
			{
				return readClipped(*lockedFile, worldBox, statistics);
			}
		}
	}
	// In memory: OpenVDB's own clip of an exact copy, as its file reader clips a grid it holds.
	openvdb::GridBase::Ptr copy = exactCopy(*std::atomic_load(&m_grid));
	if (worldBox.isSorted())
	{
		copy->clipGrid(worldBox);
	}
	return copy;
}

openvdb::GridBase::Ptr VDBObject::HashedGrid::readClipped(LockedFile &lockedFile, const openvdb::BBoxd &worldBox,
                                                          ReadStatistics *statistics) const
{
	// As a whole read, but nothing is remembered: the record and the file's failures stay as they were.
	return checkedDecode(lockedFile, "VDBObject::readGrid", false,
	                     [&] { return decodeClippedGrid(*lockedFile.file, m_index, worldBox, statistics); });
}
