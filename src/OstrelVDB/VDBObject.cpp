#include "OstrelVDB/VDBObject.h"

#include "FileScan.h"
#include "GridHash.h"
#include "ParallelHash.h"

#include <boost/format.hpp>

#include <openvdb/io/io.h>
#include <openvdb/openvdb.h>


#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/MessageHandler.h"
#include "Ostrel/ObjectContexts.h"
#include "Ostrel/TypedData.h"

#include <atomic>
#include <sys/stat.h>
#include <exception>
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
void convertGridMetadata(const openvdb::GridBase &grid, Ostrel::CompoundObject &result)
{
	for (auto it = grid.beginMeta(); it != grid.endMeta(); ++it)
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

// False when the file cannot be examined (removed, say): the open file maps what it was.
template <typename Identity> bool identify(const std::string &fileName, Identity &identity)
{
	struct stat s;
	if (::stat(fileName.c_str(), &s) != 0)
	{
		return false;
	}
	identity.device = static_cast<uint64_t>(s.st_dev);
	identity.inode = static_cast<uint64_t>(s.st_ino);
	identity.size = static_cast<uint64_t>(s.st_size);
	identity.modifiedNanoseconds = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
	return true;
}

} // namespace

//////////////////////////////////////////////////////////////////////////
// HashedGrid
//////////////////////////////////////////////////////////////////////////

VDBObject::HashedGrid::HashedGrid(openvdb::GridBase::Ptr grid, std::shared_ptr<LockedFile> lockedFile)
    : m_grid(std::move(grid)), m_read(!(lockedFile && lockedFile->file)), m_hashValid(false), m_lockedFile(std::move(lockedFile))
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

	const bool hashValid = other.m_hashValid.load(std::memory_order_acquire);
	m_read.store(!(lockedFile && lockedFile->file), std::memory_order_relaxed);
	m_grid = std::move(grid);
	m_hashValid.store(hashValid, std::memory_order_relaxed);
	m_hash = hashValid ? other.m_hash : Ostrel::MurmurHash();
	m_lockedFile = std::move(lockedFile);
	return *this;
}

openvdb::GridBase::ConstPtr VDBObject::HashedGrid::metadata() const
{
	if (m_read.load(std::memory_order_acquire))
	{
		return m_grid;
	}
	return std::atomic_load(&m_grid);
}

openvdb::GridBase::Ptr VDBObject::HashedGrid::grid() const
{
	if (m_read.load(std::memory_order_acquire))
	{
		return m_grid;
	}
	// Our own reference keeps the mutex alive while it is held, even when the read below drops
	// the record's reference and with it the last other one.
	const std::shared_ptr<LockedFile> lockedFile = std::atomic_load(&m_lockedFile);
	if (lockedFile && lockedFile->file)
	{
		std::lock_guard<std::recursive_mutex> lock(lockedFile->mutex);
		// Another thread may have read the grid while this one waited for the mutex; reading
		// again would hand out a second grid for one record.
		if (std::atomic_load(&m_lockedFile))
		{
			// Delayed loading reads voxels through a mapping of the file: a file truncated or
			// rewritten in place since it was opened would end the process with SIGBUS there, or
			// mix old descriptors with new voxels. A file replaced by another (renamed over,
			// removed) is still mapped as it was and reads as before.
			const FileIdentity &opened = lockedFile->opened;
			FileIdentity now;
			if (identify(lockedFile->file->filename(), now) && now.device == opened.device && now.inode == opened.inode &&
			    (now.size != opened.size || now.modifiedNanoseconds != opened.modifiedNanoseconds))
			{
				throw Ostrel::IOException("VDBObject::findGrid - \"" + lockedFile->file->filename() + "\" has changed since it was opened");
			}
			const openvdb::GridBase::Ptr descriptor = std::atomic_load(&m_grid);
			if (lockedFile->scanned)
			{
				lockedFile->scanned->checkGrid(descriptor->getName());
			}
			openvdb::GridBase::Ptr full = lockedFile->file->readGrid(descriptor->getName());
			std::atomic_store(&m_grid, std::move(full));
			std::atomic_store(&m_lockedFile, std::shared_ptr<LockedFile>());
			m_read.store(true, std::memory_order_release);
		}
	}
	return std::atomic_load(&m_grid);
}

Ostrel::MurmurHash VDBObject::HashedGrid::hash() const
{
	if (m_hashValid.load(std::memory_order_acquire))
	{
		return m_hash;
	}

	std::lock_guard<std::mutex> lock(m_hashMutex);
	if (!m_hashValid.load(std::memory_order_relaxed))
	{
		const openvdb::GridBase::ConstPtr grid = metadata();
		// Computed aside and published only when complete, so a failure leaves no partial value.
		const Ostrel::MurmurHash h = grid ? gridHash(*grid) : Ostrel::MurmurHash();
		m_hash = h;
		m_hashValid.store(true, std::memory_order_release);
	}
	return m_hash;
}

bool VDBObject::HashedGrid::hashValid() const
{
	return m_hashValid.load(std::memory_order_acquire);
}

void VDBObject::HashedGrid::markedAsEdited()
{
	// Whoever else holds the grid (a copy of the object, an earlier caller) must not see the edit.
	if (m_grid && m_grid.use_count() > 1)
	{
		m_grid = m_grid->deepCopyGrid();
	}
	// Invalidated even without a copy: the grid is handed out for editing, and a stale hash
	// would make the edited object equal its unedited copies.
	m_hashValid.store(false, std::memory_order_relaxed);
	m_hash = Ostrel::MurmurHash();
}

//////////////////////////////////////////////////////////////////////////
// VDBObject
//////////////////////////////////////////////////////////////////////////

VDBObject::VDBObject() : m_unmodifiedFromFile(false)
{
}

VDBObject::VDBObject(const std::string &fileName) : m_unmodifiedFromFile(true)
{
	openvdb::initialize();

	auto file = std::make_unique<openvdb::io::File>(fileName);
	m_lockedFile = std::make_shared<LockedFile>();
	m_lockedFile->file = std::move(file);

	// Never a private temporary copy: grids are read from the file itself.
	m_lockedFile->file->setCopyMaxBytes(0);
	identify(fileName, m_lockedFile->opened);
	// Before OpenVDB parses the file: it trusts the lengths and counts it reads.
	m_lockedFile->scanned = ScannedFile::open(fileName);
	m_lockedFile->file->open(true, openvdb::io::MappedFile::Notifier());

	openvdb::GridPtrVecPtr grids = m_lockedFile->file->readAllGridMetadata();
	if (!grids)
	{
		throw Ostrel::Exception("VDBObject::VDBObject - no grids ");
	}

	for (const openvdb::GridBase::Ptr &grid : *grids)
	{
		// Built in place: a record copied in goes through the copy that takes the file's mutex.
		const auto [it, inserted] = m_grids.try_emplace(grid->getName(), grid, m_lockedFile);
		if (!inserted)
		{
			it->second = HashedGrid(grid, m_lockedFile);
		}
	}
}

VDBObject::~VDBObject() = default;

std::vector<std::string> VDBObject::gridNames() const
{
	std::vector<std::string> result;
	result.reserve(m_grids.size());
	for (const auto &entry : m_grids)
	{
		result.push_back(entry.first);
	}
	return result;
}

openvdb::GridBase::ConstPtr VDBObject::findGrid(const std::string &name) const
{
	const auto it = m_grids.find(name);
	if (it == m_grids.end())
	{
		return nullptr;
	}
	return it->second.grid();
}

openvdb::GridBase::Ptr VDBObject::findGrid(const std::string &name)
{
	const auto it = m_grids.find(name);
	if (it == m_grids.end())
	{
		return nullptr;
	}
	// First, so that the object counts as changed even when the read below fails.
	m_unmodifiedFromFile = false;
	it->second.markedAsEdited();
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
	const auto [it, inserted] = m_grids.try_emplace(std::move(name), grid);
	if (!inserted)
	{
		it->second = HashedGrid(std::move(grid));
	}
}

openvdb::GridBase::ConstPtr VDBObject::descriptor(const std::string &name) const
{
	const auto it = m_grids.find(name);
	return it == m_grids.end() ? nullptr : it->second.metadata();
}

void VDBObject::removeGrid(const std::string &name)
{
	const auto it = m_grids.find(name);
	if (it == m_grids.end())
	{
		return;
	}
	m_unmodifiedFromFile = false;
	m_grids.erase(it);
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
	for (const auto &entry : m_grids)
	{
		const openvdb::GridBase::ConstPtr grid = entry.second.metadata();
		openvdb::Vec3i min, max;
		// An instance records no box of its own: it has its parent's tree, hence its index box.
		const bool instance = !(*grid)[openvdb::GridBase::META_FILE_BBOX_MIN] && m_lockedFile && m_lockedFile->scanned &&
		                      m_lockedFile->scanned->instanceParentBox(entry.first, min.asPointer(), max.asPointer());
		if (!instance)
		{
			min = grid->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MIN);
			max = grid->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MAX);
		}
		// OpenVDB records an empty grid as min INT_MAX, max INT_MIN; through the transform that
		// would become a box billions of units wide.
		if (min.x() > max.x() || min.y() > max.y() || min.z() > max.z())
		{
			continue;
		}

		const openvdb::BBoxd indexBox(openvdb::Vec3d(double(min.x()) - 0.5, double(min.y()) - 0.5, double(min.z()) - 0.5),
		                              openvdb::Vec3d(double(max.x()) + 0.5, double(max.y()) + 0.5, double(max.z()) + 0.5));
		const openvdb::BBoxd worldBox = grid->transform().indexToWorld(indexBox);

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
	if (m_grids.size() != otherObject->m_grids.size())
	{
		return false;
	}
	for (const auto &entry : m_grids)
	{
		const auto it = otherObject->m_grids.find(entry.first);
		if (it == otherObject->m_grids.end() || entry.second.hash() != it->second.hash())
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

	// The grid hashes are independent: compute the missing ones at once, then append them all in
	// table order, so that the value is the one a loop over the table gives. The values travel
	// through the records' own caches, whose release and acquire order the hand-over. Nothing
	// after the first failure in table order reaches h.
	std::vector<const HashedGrid *> records;
	records.reserve(m_grids.size());
	std::vector<const HashedGrid *> pending;
	for (const auto &entry : m_grids)
	{
		records.push_back(&entry.second);
		if (!entry.second.hashValid())
		{
			pending.push_back(&entry.second);
		}
	}

	std::exception_ptr failure;
	try
	{
		computeInParallel(pending.size(), [&](size_t index) { pending[index]->hash(); });
	}
	catch (...)
	{
		failure = std::current_exception();
	}
	for (const HashedGrid *record : records)
	{
		// Cached by now, except at and after the first failure, which this call throws again.
		if (failure && !record->hashValid())
		{
			std::rethrow_exception(failure);
		}
		h.append(record->hash());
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
		// Copy assignment keeps the source's bucket count and iteration order, so the copy
		// hashes like its source.
		try
		{
			m_grids = otherObject->m_grids;
		}
		catch (...)
		{
			m_grids.clear();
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
	for (const auto &entry : m_grids)
	{
		const openvdb::GridBase::ConstPtr grid = entry.second.metadata();
		accumulator.accumulate(grid.get(), static_cast<size_t>(grid->memUsage()));
	}
}

// Registered at load: the type registry first, then the object factory.
Ostrel::Object::TypeDescription<VDBObject> VDBObject::m_typeDescription;
