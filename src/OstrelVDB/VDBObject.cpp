// The volume object: its grid table, lookups and edits, metadata as framework data, the bound
// from recorded boxes, and the object protocol; registered with the framework at load.
#include "OstrelVDB/VDBObject.h"

#include "GridBound.h"
#include "HashedGrid.h"
#include "LockedFile.h"
#include "hash/ParallelHash.h"

#include <boost/format.hpp>

#include <openvdb/openvdb.h>

#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/MessageHandler.h"
#include "Ostrel/ObjectContexts.h"
#include "Ostrel/TypedData.h"

#include <algorithm>
#include <exception>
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

} // namespace

struct VDBObject::ClosedFile
{
	std::string fileName;
	std::string fileUuid;
	Ostrel::CompoundObjectPtr fileMetadata;
};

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
	// The records in the order OpenVDB's file reader lists the grids, so that the table, and the
	// hashes that follow its order, are as they were.
	const FileScan &scan = m_lockedFile->file->scan();
	const std::vector<size_t> order = scan.readerOrder();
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
	return m_closedFile ? m_closedFile->fileName : std::string();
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
	return m_closedFile ? m_closedFile->fileUuid : std::string();
}

Ostrel::CompoundObjectPtr VDBObject::fileMetadata() const
{
	if (m_closedFile)
	{
		return m_closedFile->fileMetadata->copy();
	}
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

void VDBObject::close()
{
	if (m_lockedFile && m_lockedFile->file)
	{
		// Taken while the file is at hand; the records then let go of it, and the object last.
		m_closedFile = std::make_shared<const ClosedFile>(ClosedFile{fileName(), fileUuid(), fileMetadata()});
		for (auto &entry : *m_grids)
		{
			entry.second.closeFile();
		}
	}
	m_lockedFile.reset();
	m_closed = true;
}

bool VDBObject::closed() const
{
	return m_closed;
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
			if (const GridScan *boxed = boxedGrid(m_lockedFile->file->scan(), index))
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
		const char *missing = missingBoundEntry(*grid);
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
			throw unboundedGridError(entry.first, missing);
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
	if (unmodifiedFromFile() && ((m_lockedFile && m_lockedFile->file) || m_closedFile))
	{
		h.append(fileName());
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
	m_closedFile = otherObject->m_closedFile;
	m_closed = otherObject->m_closed;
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
