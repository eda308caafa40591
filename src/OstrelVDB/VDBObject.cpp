#include "OstrelVDB/VDBObject.h"

#include "DescriptorBuild.h"
#include "FileScan.h"
#include "GridDecode.h"
#include "GridHash.h"
#include "ParallelHash.h"

#include <boost/format.hpp>

#include <openvdb/io/io.h>
#include <openvdb/math/Maps.h>
#include <openvdb/openvdb.h>

#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/MessageHandler.h"
#include "Ostrel/ObjectContexts.h"
#include "Ostrel/TypedData.h"

#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace OstrelVDB;

namespace
{

using MetadataConverter = Ostrel::ObjectPtr (*)(const openvdb::Metadata &);

template <typename ValueType, typename DataType> Ostrel::ObjectPtr convertMetadata(const openvdb::Metadata &metadata)
{
	return Ostrel::ObjectPtr(new DataType(static_cast<const openvdb::TypedMetadata<ValueType> &>(metadata).value()));
}

Ostrel::ObjectPtr convertVec3iMetadata(const openvdb::Metadata &metadata)
{
	const openvdb::Vec3i &v = static_cast<const openvdb::Vec3IMetadata &>(metadata).value();
	return Ostrel::ObjectPtr(new Ostrel::V3iData(Imath::V3i(v.x(), v.y(), v.z())));
}

struct MetadataConversion
{
	const char *typeName;
	MetadataConverter convert;
};

const MetadataConversion g_metadataConversions[] = {
    {"string", &convertMetadata<std::string, Ostrel::StringData>},
    {"int64", &convertMetadata<int64_t, Ostrel::Int64Data>},
    {"int32", &convertMetadata<int32_t, Ostrel::IntData>},
    {"float", &convertMetadata<float, Ostrel::FloatData>},
    {"double", &convertMetadata<double, Ostrel::DoubleData>},
    {"bool", &convertMetadata<bool, Ostrel::BoolData>},
    {"vec3i", &convertVec3iMetadata},
};

MetadataConverter metadataConverter(const std::string &typeName)
{
	for (const MetadataConversion &conversion : g_metadataConversions)
	{
		if (typeName == conversion.typeName)
		{
			return conversion.convert;
		}
	}
	return nullptr;
}

// One member per entry of a supported kind, a warning for each other entry.
void convertGridMetadata(const openvdb::MetaMap &metadata, Ostrel::CompoundObject &result)
{
	for (auto it = metadata.beginMeta(); it != metadata.endMeta(); ++it)
	{
		const std::string typeName = it->second->typeName();
		const MetadataConverter convert = metadataConverter(typeName);
		if (!convert)
		{
			Ostrel::msg(Ostrel::MessageHandler::Warning, "VDBObject::metadata",
			            boost::format("'%1%' has unsupported metadata type: '%2%'") % it->first % typeName);
			continue;
		}
		result.members()[Ostrel::InternedString::internedString(it->first.c_str())] = convert(*it->second);
	}
}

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

// What the file system says of a file: enough to tell the same file rewritten in place. The
// status-change time is set by the kernel on every write and cannot be set back by user code, so
// a rewrite that restores the size and modification time still shows.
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
	// A link made or removed (the file renamed over or removed) sets the status-change time too
	// but leaves the contents as they were: the time counts only while the links are as they were.
	bool sameContents(const FileIdentity &other) const
	{
		return size == other.size && modifiedNanoseconds == other.modifiedNanoseconds &&
		       (changedNanoseconds == other.changedNanoseconds || links != other.links);
	}
};

// The hashes of a list of records, and the first that failed (the list's size when none did).
struct RecordHashes
{
	std::vector<Ostrel::MurmurHash> values;
	size_t firstFailure;
	std::exception_ptr failure;
};

// The missing hashes are independent: computed at once, then taken in order, so that the values
// are the ones a loop over the records gives. Nothing after the first failure is computed.
template <typename Record> RecordHashes hashRecords(const std::vector<const Record *> &records)
{
	RecordHashes result{std::vector<Ostrel::MurmurHash>(records.size()), records.size(), nullptr};
	std::vector<size_t> pending;
	for (size_t index = 0; index < records.size(); ++index)
	{
		if (!records[index]->hashValid())
		{
			pending.push_back(index);
		}
	}
	std::vector<char> computed(records.size(), 0);
	try
	{
		computeInParallel(pending.size(),
		                  [&](size_t p)
		                  {
			                  result.values[pending[p]] = records[pending[p]]->hash();
			                  computed[pending[p]] = 1;
		                  });
	}
	catch (...)
	{
		result.failure = std::current_exception();
	}
	for (size_t index = 0; index < records.size(); ++index)
	{
		// Of the records to compute, the first not computed is the first that failed.
		if (!computed[index] && !records[index]->hashValid())
		{
			result.firstFailure = index;
			break;
		}
		if (!computed[index])
		{
			result.values[index] = records[index]->hash();
		}
	}
	return result;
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

// Merges the index box, padded by half a voxel, through the transform into result.
void addIndexBox(Imath::Box3f &result, const openvdb::Vec3i &min, const openvdb::Vec3i &max, const openvdb::math::Transform &transform)
{
	// OpenVDB records an empty grid as min INT_MAX, max INT_MIN; through the transform that
	// would become a box billions of units wide.
	if (min.x() > max.x() || min.y() > max.y() || min.z() > max.z())
	{
		return;
	}

	const openvdb::BBoxd indexBox(openvdb::Vec3d(double(min.x()) - 0.5, double(min.y()) - 0.5, double(min.z()) - 0.5),
	                              openvdb::Vec3d(double(max.x()) + 0.5, double(max.y()) + 0.5, double(max.z()) + 0.5));
	const openvdb::BBoxd worldBox = transform.indexToWorld(indexBox);

	for (int axis = 0; axis < 3; ++axis)
	{
		const float lo = static_cast<float>(worldBox.min()[axis]);
		const float hi = static_cast<float>(worldBox.max()[axis]);
		if (lo < result.min[axis])
		{
			result.min[axis] = lo;
		}
		if (hi > result.max[axis])
		{
			result.max[axis] = hi;
		}
	}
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

//////////////////////////////////////////////////////////////////////////
// LockedFile
//////////////////////////////////////////////////////////////////////////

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
	// version with voxels of another, so it is refused. A file replaced by another (renamed over,
	// removed) is still open as it was and reads as before.
	// @throw Ostrel::IOException for a file truncated or rewritten in place.
	void checkUnchanged() const;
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

VDBObject::LockedFile::LockedFile(const std::string &fileName) : file(ScannedFile::open(fileName)), opened(file->status())
{
	for (const GridScan &grid : file->scan().grids)
	{
		gridPrototype(grid.typeName);
	}
}

void VDBObject::LockedFile::checkUnchanged() const
{
	struct stat s;
	if (::fstat(file->fd(), &s) == 0 && FileIdentity(s).sameContents(opened))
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

//////////////////////////////////////////////////////////////////////////
// HashedGrid
//////////////////////////////////////////////////////////////////////////

class VDBObject::HashedGrid
{
  public:
	explicit HashedGrid(openvdb::GridBase::Ptr grid = nullptr, std::shared_ptr<LockedFile> lockedFile = nullptr, size_t index = 0);
	// Member by member: shares the grid and the file, carries the hash cache.
	HashedGrid(const HashedGrid &other);
	HashedGrid &operator=(const HashedGrid &other);

	// The grid as stored: for a grid still to be read, metadata and transform only.
	openvdb::GridBase::ConstPtr metadata() const;
	// The full grid with all its voxels, read from the file on first call.
	openvdb::GridBase::Ptr grid() const;
	// True once the full grid is in memory (read from the file, or inserted).
	bool isRead() const;
	// The content hash of the grid as stored, computed once and cached, but for a grid handed
	// out for editing (or inserted) and still held by somebody besides the record.
	Ostrel::MurmurHash hash() const;
	// True when hash() returns its cached value without serialising the grid.
	bool hashValid() const;
	// For a grid still to be read, true, and the index of the grid its record describes in the
	// file's scan.
	bool unread(size_t &index) const;
	// Copies the grid when anybody else holds it, before it is handed out for editing.
	void markedAsEdited();
	// The grid is shared with a caller who may edit it (an inserted grid).
	void markedAsHandedOut();
	// True while the grid, handed out for editing, is still held by somebody besides the record.
	bool heldForEditing() const;
	// Gives the record a grid of its own, equal to the one it shared: what a copy of the object
	// keeps of a grid that somebody may still edit.
	void snapshot();

  private:
	// What a record's hash covers: the grid, and for a grid still to be read its file's name and
	// identifier, all taken at one moment.
	struct HashedContents
	{
		openvdb::GridBase::ConstPtr grid;
		bool unread = false;
		std::string fileName;
		std::string fileUuid;
	};
	HashedContents hashedContents() const;
	// Reads the grid with all its voxels; under the file's mutex.
	void read(LockedFile &lockedFile) const;

	// Const operations of several threads may meet on one record. Until the grid is read,
	// m_grid and m_lockedFile go through std::atomic_load/std::atomic_store; m_read publishes
	// the read grid, which then never changes under const operations and is read plainly.
	// m_hash is published by m_hashValid.
	mutable openvdb::GridBase::Ptr m_grid;
	mutable std::atomic<bool> m_read;
	mutable std::atomic<bool> m_hashValid;
	mutable Ostrel::MurmurHash m_hash;
	mutable std::shared_ptr<LockedFile> m_lockedFile;
	// The grid of the file's scan that a record still to be read describes (of several grids of
	// one name, the one the table keeps), whose descriptor m_grid holds once asked for.
	size_t m_index = 0;
	// Serialises the first computation of m_hash, and guards m_handedOut.
	mutable std::mutex m_hashMutex;
	// The grid was handed out for editing: while its caller holds it, it may change any time.
	mutable bool m_handedOut = false;
};

struct VDBObject::GridTable : std::unordered_map<std::string, HashedGrid>
{
};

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
	m_read.store(!(lockedFile && lockedFile->file), std::memory_order_relaxed);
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
	const auto failed = lockedFile.failedLoads.find(m_index);
	if (failed != lockedFile.failedLoads.end())
	{
		std::rethrow_exception(failed->second);
	}
	lockedFile.checkUnchanged();
	// As OpenVDB's file reader, a grid of a type no longer registered is not read; nothing of the
	// file is wrong, so the next access tries again.
	const GridScan &scanned = lockedFile.file->scan().grids[m_index];
	if (!openvdb::GridBase::isRegistered(scanned.typeName))
	{
		throw openvdb::KeyError("Cannot read grid " + scanned.name + " from " + lockedFile.file->filename() + ": grid type " +
		                        scanned.typeName + " is not registered");
	}

	openvdb::GridBase::Ptr full;
	try
	{
		full = decodeGrid(*lockedFile.file, m_index);
	}
	catch (...)
	{
		// A file changed meanwhile explains whatever went wrong; a failure that is not the
		// file's bytes (memory, the system) may pass, and is not remembered.
		lockedFile.checkUnchanged();
		try
		{
			throw;
		}
		catch (const FileShortened &)
		{
			throw Ostrel::IOException("VDBObject::findGrid - \"" + lockedFile.file->filename() +
			                          "\" has changed since it was opened; reopen the file to read it");
		}
		catch (const std::bad_alloc &)
		{
			throw;
		}
		catch (const std::system_error &)
		{
			throw;
		}
		catch (const openvdb::IoError &)
		{
			// The walk's refusal names the file and the grid already.
			lockedFile.failedLoads.emplace(m_index, std::current_exception());
			throw;
		}
		catch (const std::exception &e)
		{
			const std::string name = lockedFile.file->scan().grids[m_index].name;
			const std::exception_ptr failure =
			    std::make_exception_ptr(Ostrel::IOException("VDBObject::findGrid - cannot load the voxels of grid \"" + name + "\" of \"" +
			                                                lockedFile.file->filename() + "\": " + clipped(e.what(), 300)));
			lockedFile.failedLoads.emplace(m_index, failure);
			std::rethrow_exception(failure);
		}
	}
	// Bytes read while the file changed may be of two versions: nothing of them is handed out.
	lockedFile.checkUnchanged();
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

//////////////////////////////////////////////////////////////////////////
// VDBObject
//////////////////////////////////////////////////////////////////////////

VDBObject::VDBObject() : m_grids(new GridTable), m_unmodifiedFromFile(false)
{
}

VDBObject::VDBObject(const std::string &fileName) : m_grids(new GridTable), m_unmodifiedFromFile(true)
{
	openvdb::initialize();
	m_lockedFile = std::make_shared<LockedFile>(fileName);

	// The records in the order OpenVDB's file reader lists the grids, so that the table, and the
	// hashes that follow its order, are as they were: by name, then in file order; a streamed
	// file in file order.
	const FileScan &scan = m_lockedFile->file->scan();
	std::vector<size_t> order(scan.grids.size());
	std::iota(order.begin(), order.end(), size_t(0));
	if (scan.hasGridOffsets)
	{
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scan.grids[a].name < scan.grids[b].name; });
	}
	for (const size_t index : order)
	{
		// The key is the grid's name to OpenVDB, its "name" entry; an unusual one is asked of the
		// grid's descriptor.
		const GridScan &grid = scan.grids[index];
		const std::string name = grid.nameIsString ? grid.metadataName : m_lockedFile->descriptor(index)->getName();
		// Built in place: a record copied in goes through the copy that takes the file's mutex.
		const auto [it, inserted] = m_grids->try_emplace(name, nullptr, m_lockedFile, index);
		if (!inserted)
		{
			it->second = HashedGrid(nullptr, m_lockedFile, index);
		}
	}
}

VDBObject::~VDBObject() = default;

std::vector<std::string> VDBObject::gridNames() const
{
	std::vector<std::string> result;
	result.reserve(m_grids->size());
	for (const auto &entry : *m_grids)
	{
		result.push_back(entry.first);
	}
	return result;
}

openvdb::GridBase::ConstPtr VDBObject::findGrid(const std::string &name) const
{
	const auto it = m_grids->find(name);
	if (it == m_grids->end())
	{
		return nullptr;
	}
	return it->second.grid();
}

openvdb::GridBase::Ptr VDBObject::findGrid(const std::string &name)
{
	const auto it = m_grids->find(name);
	if (it == m_grids->end())
	{
		return nullptr;
	}
	// Read first: a read that fails hands nothing out and so changes nothing. Once read, the
	// grid is shared only when somebody else holds the read grid.
	it->second.grid();
	it->second.markedAsEdited();
	m_unmodifiedFromFile = false;
	return it->second.grid();
}

void VDBObject::insertGrid(openvdb::GridBase::Ptr grid)
{
	if (!grid)
	{
		throw Ostrel::InvalidArgumentException("VDBObject::insertGrid - null grid");
	}
	m_unmodifiedFromFile = false;
	std::string name = grid->getName();
	const auto [it, inserted] = m_grids->try_emplace(std::move(name), grid);
	if (!inserted)
	{
		it->second = HashedGrid(std::move(grid));
	}
	// The caller may still hold the grid and edit it, as after a writable lookup.
	it->second.markedAsHandedOut();
}

openvdb::GridBase::ConstPtr VDBObject::descriptor(const std::string &name) const
{
	const auto it = m_grids->find(name);
	return it == m_grids->end() ? nullptr : it->second.metadata();
}

void VDBObject::removeGrid(const std::string &name)
{
	const auto it = m_grids->find(name);
	if (it == m_grids->end())
	{
		return;
	}
	m_unmodifiedFromFile = false;
	m_grids->erase(it);
}

std::string VDBObject::fileName() const
{
	if (m_lockedFile && m_lockedFile->file)
	{
		return m_lockedFile->file->filename();
	}
	return std::string();
}

bool VDBObject::unmodifiedFromFile() const
{
	return m_unmodifiedFromFile;
}

std::string VDBObject::fileUuid() const
{
	// As the open's scan read it from the header: nothing is read again.
	if (m_lockedFile && m_lockedFile->file)
	{
		return m_lockedFile->file->scan().uuid;
	}
	return std::string();
}

Ostrel::CompoundObjectPtr VDBObject::fileMetadata() const
{
	Ostrel::CompoundObjectPtr result(new Ostrel::CompoundObject);
	if (m_lockedFile && m_lockedFile->file)
	{
		// The bytes the open's scan checked and kept, through OpenVDB's own reader.
		std::istringstream bytes(m_lockedFile->file->scan().metadataBytes, std::ios::in | std::ios::binary);
		openvdb::MetaMap metadata;
		metadata.readMeta(bytes);
		convertGridMetadata(metadata, *result);
	}
	return result;
}

Ostrel::CompoundObjectPtr VDBObject::metadata(const std::string &gridName)
{
	if (unmodifiedFromFile())
	{
		// What the file recorded, without reading the grid or marking it as edited.
		return recordedMetadata(gridName);
	}

	Ostrel::CompoundObjectPtr result(new Ostrel::CompoundObject);
	// The grid may have changed since its statistics were recorded.
	if (const openvdb::GridBase::Ptr editable = findGrid(gridName))
	{
		editable->addStatsMetadata();
		convertGridMetadata(*editable, *result);
	}
	return result;
}

Ostrel::CompoundObjectPtr VDBObject::recordedMetadata(const std::string &gridName) const
{
	Ostrel::CompoundObjectPtr result(new Ostrel::CompoundObject);
	if (const openvdb::GridBase::ConstPtr grid = descriptor(gridName))
	{
		convertGridMetadata(*grid, *result);
	}
	return result;
}

void VDBObject::render(OstrelScene::Renderer *) const
{
}

Imath::Box3f VDBObject::bound() const
{
	Imath::Box3f result;
	for (const auto &entry : *m_grids)
	{
		openvdb::Vec3i min, max;
		// A grid still to be read is bounded from the scan's own record of its box and its
		// transform alone, without building its descriptor; any other case as below.
		size_t index;
		if (m_lockedFile && entry.second.unread(index))
		{
			const FileScan &scan = m_lockedFile->file->scan();
			const GridScan *boxed = &scan.grids[index];
			if (!boxed->hasRecordedBox && boxed->boxMinAbsent && !boxed->instanceParent.empty())
			{
				const size_t parent = scan.indexOfUniqueName(boxed->instanceParent);
				boxed = parent < scan.grids.size() ? &scan.grids[parent] : nullptr;
			}
			if (boxed && boxed->hasRecordedBox)
			{
				min = openvdb::Vec3i(boxed->recordedBoxMin);
				max = openvdb::Vec3i(boxed->recordedBoxMax);
				addIndexBox(result, min, max, m_lockedFile->transform(index));
				continue;
			}
		}
		// Asked first: a grid read meanwhile by another thread is then taken as still to be read.
		const bool inMemory = entry.second.isRead();
		const openvdb::GridBase::ConstPtr grid = entry.second.metadata();
		const char *missing = nullptr;
		if (!(*grid)[openvdb::GridBase::META_FILE_BBOX_MIN])
		{
			missing = openvdb::GridBase::META_FILE_BBOX_MIN;
		}
		else if (!(*grid)[openvdb::GridBase::META_FILE_BBOX_MAX])
		{
			missing = openvdb::GridBase::META_FILE_BBOX_MAX;
		}

		if (!missing)
		{
			min = grid->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MIN);
			max = grid->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MAX);
		}
		else if (inMemory)
		{
			// A grid made or read without statistics: its voxels are at hand. An empty grid's box
			// is inverted and adds nothing below.
			const openvdb::CoordBBox active = grid->evalActiveVoxelBoundingBox();
			min = active.min().asVec3i();
			max = active.max().asVec3i();
		}
		// An instance records no box of its own: it has its parent's tree, hence its index box.
		else if (!(m_lockedFile && m_lockedFile->file->instanceParentBox(entry.first, min.asPointer(), max.asPointer())))
		{
			throw openvdb::LookupError("VDBObject::bound - Cannot find metadata " + std::string(missing) + " of grid \"" +
			                           clipped(entry.first) +
			                           "\", which is still to be read: read it with findGrid, or write "
			                           "the file with grid statistics");
		}
		addIndexBox(result, min, max, grid->transform());
	}
	return result;
}

bool VDBObject::isEqualTo(const Ostrel::Object *other) const
{
	if (!VisibleRenderable::isEqualTo(other))
	{
		return false;
	}
	if (!other || !other->isInstanceOf(static_cast<Ostrel::TypeId>(VDBObjectTypeId)))
	{
		return false;
	}

	const VDBObject *otherObject = static_cast<const VDBObject *>(other);
	if (m_grids->size() != otherObject->m_grids->size())
	{
		return false;
	}
	for (const auto &entry : *m_grids)
	{
		const auto it = otherObject->m_grids->find(entry.first);
		if (it == otherObject->m_grids->end() || entry.second.hash() != it->second.hash())
		{
			return false;
		}
	}
	return true;
}

void VDBObject::hash(Ostrel::MurmurHash &h) const
{
	VisibleRenderable::hash(h);

	// Still what the file holds: its name stands for its grids, so nothing is serialised or read.
	if (unmodifiedFromFile() && m_lockedFile && m_lockedFile->file)
	{
		h.append(m_lockedFile->file->filename());
		return;
	}

	// Otherwise each grid's content hash, in table order.
	std::vector<const HashedGrid *> records;
	records.reserve(m_grids->size());
	for (const auto &entry : *m_grids)
	{
		records.push_back(&entry.second);
	}
	const RecordHashes hashes = hashRecords(records);
	for (size_t index = 0; index < records.size(); ++index)
	{
		if (index == hashes.firstFailure)
		{
			std::rethrow_exception(hashes.failure);
		}
		h.append(hashes.values[index]);
	}
}

void VDBObject::copyFrom(const Ostrel::Object *other, CopyContext *context)
{
	VisibleRenderable::copyFrom(other, context);
	if (!other || !other->isInstanceOf(static_cast<Ostrel::TypeId>(VDBObjectTypeId)))
	{
		return;
	}

	const VDBObject *otherObject = static_cast<const VDBObject *>(other);
	if (otherObject != this)
	{
		// A grid that somebody may still edit through a pointer handed out by the source is the
		// copy's own from now on: the copy stays what the source was when it was copied. Asked
		// before the table is copied, whose records would count as holders.
		std::vector<std::string> held;
		for (const auto &entry : *otherObject->m_grids)
		{
			if (entry.second.heldForEditing())
			{
				held.push_back(entry.first);
			}
		}
		// Copy assignment keeps the source's bucket count and iteration order, so the copy
		// hashes like its source.
		try
		{
			*m_grids = *otherObject->m_grids;
			for (const std::string &name : held)
			{
				m_grids->find(name)->second.snapshot();
			}
		}
		catch (...)
		{
			m_grids->clear();
			throw;
		}
	}
	m_lockedFile = otherObject->m_lockedFile;
	m_unmodifiedFromFile = otherObject->m_unmodifiedFromFile;
}

void VDBObject::save(SaveContext *context) const
{
	VisibleRenderable::save(context);
	throw Ostrel::NotImplementedException("VDBObject::save");
}

void VDBObject::load(LoadContextPtr context)
{
	VisibleRenderable::load(context);
	throw Ostrel::NotImplementedException("VDBObject::load");
}

void VDBObject::memoryUsage(MemoryAccumulator &accumulator) const
{
	VisibleRenderable::memoryUsage(accumulator);
	for (const auto &entry : *m_grids)
	{
		const openvdb::GridBase::ConstPtr grid = entry.second.metadata();
		accumulator.accumulate(grid.get(), static_cast<size_t>(grid->memUsage()));
	}
}

// Registered at load: the type registry first, then the object factory.
Ostrel::Object::TypeDescription<VDBObject> VDBObject::m_typeDescription;
