/*
 * Creates, copies, hashes, saves and loads objects with the help of a process-wide factory table
 * that maps type ids and type names to creator functions. Saving writes the type name into a
 * subdirectory and then lets the object's virtual save add containers under it; loading reads that
 * name back, creates an object from it and hands the same directory to the virtual load. Copying
 * creates a fresh object by type id and fills it through copyFrom. A type therefore has to be
 * registered with the factory before it can be created, copied or loaded.
 */
#include "Ostrel/Object.h"

#include <mutex>

#include "Ostrel/Exception.h"
#include "Ostrel/ObjectContexts.h"

using namespace Ostrel;

namespace
{

// The mutex guards both maps. registerType fills them together, so an id found in byName also has
// its entry in byId.
struct Factory
{
	std::mutex mutex;
	std::map<TypeId, std::pair<std::string, Object::CreatorFn>> byId;
	std::map<std::string, TypeId> byName;
};

Factory &factory()
{
	// Built on first use, so that registrations made by static initialisers in other translation
	// units find a constructed table.
	static Factory f;
	return f;
}

} // namespace

bool Object::isEqualTo(const Object *other) const
{
	// Null and other types are rejected here, so an override that calls this first may static_cast
	// other afterwards.
	return other && other->typeId() == typeId();
}

void Object::hash(MurmurHash &h) const
{
	h.append(typeId());
}

void Object::copyFrom(const Object *, CopyContext *)
{
}

void Object::save(SaveContext *context) const
{
	// The container holds nothing but its version, yet it has to be written because load throws
	// when it is absent.
	context->container(staticTypeName(), 0);
}

void Object::load(LoadContextPtr context)
{
	unsigned int ioVersion = 0;
	context->container(staticTypeName(), ioVersion);
}

void Object::memoryUsage(MemoryAccumulator &accumulator) const
{
	// Overrides add their own parts under other addresses, since a second entry for this address
	// would be ignored.
	accumulator.accumulate(this, sizeof(Object));
}

MurmurHash Object::hash() const
{
	MurmurHash h;
	hash(h);
	return h;
}

size_t Object::memoryUsage() const
{
	MemoryAccumulator accumulator;
	memoryUsage(accumulator);
	return accumulator.total();
}

ObjectPtr Object::copy() const
{
	CopyContext context;
	return context.copy(this);
}

void Object::save(Archive *archive, const std::string &name) const
{
	SaveContext context(archive);
	context.save(this, archive, name);
}

ObjectPtr Object::load(const Archive *archive, const std::string &name)
{
	ConstArchivePtr directory = archive->subdirectory(name);
	if (!directory)
	{
		throw IOException("Object::load - no object saved as \"" + name + "\"");
	}
	// The stored name picks the type, so the caller need not know it; a name without a factory
	// entry makes create throw InvalidArgumentException.
	ObjectPtr object = create(directory->read<std::string>("typeName"));
	object->load(LoadContextPtr(new LoadContext(directory)));
	return object;
}

void Object::registerType(TypeId typeId, const std::string &typeName, CreatorFn creator)
{
	Factory &f = factory();
	std::lock_guard<std::mutex> lock(f.mutex);
	// Both keys are checked before either map changes, so a refused registration leaves the table
	// as it was.
	if (f.byId.count(typeId) || f.byName.count(typeName))
	{
		throw InvalidArgumentException("Object::registerType - type " + std::to_string(typeId) + " \"" + typeName +
		                               "\" already has a factory entry");
	}
	f.byId[typeId] = {typeName, creator};
	f.byName[typeName] = typeId;
}

ObjectPtr Object::create(TypeId typeId)
{
	CreatorFn creator = nullptr;
	{
		Factory &f = factory();
		std::lock_guard<std::mutex> lock(f.mutex);
		auto it = f.byId.find(typeId);
		if (it == f.byId.end())
		{
			throw InvalidArgumentException("Object::create - type id " + std::to_string(typeId) +
			                               " is not registered with the object factory");
		}
		creator = it->second.second;
	}
	// The creator runs outside the lock: it may itself create objects.
	return creator();
}

ObjectPtr Object::create(const std::string &typeName)
{
	TypeId typeId = InvalidTypeId;
	{
		Factory &f = factory();
		std::lock_guard<std::mutex> lock(f.mutex);
		auto it = f.byName.find(typeName);
		if (it == f.byName.end())
		{
			throw InvalidArgumentException("Object::create - type \"" + typeName + "\" is not registered with the object factory");
		}
		typeId = it->second;
	}
	// Called after the lock is released, because the overload locks the same mutex and std::mutex
	// must not be locked twice by one thread.
	return create(typeId);
}

bool Object::isType(TypeId typeId)
{
	Factory &f = factory();
	std::lock_guard<std::mutex> lock(f.mutex);
	return f.byId.count(typeId) != 0;
}

bool Object::isType(const std::string &typeName)
{
	Factory &f = factory();
	std::lock_guard<std::mutex> lock(f.mutex);
	return f.byName.count(typeName) != 0;
}

ObjectPtr Object::CopyContext::copy(const Object *toCopy)
{
	if (!toCopy)
	{
		return nullptr;
	}
	auto it = m_copies.find(toCopy);
	// A source met again through the same context yields the copy already made, so shared objects
	// stay shared in the result.
	if (it != m_copies.end())
	{
		return it->second;
	}
	ObjectPtr result = Object::create(toCopy->typeId());
	// Recorded before copyFrom runs, so that a source reached again through this context while its
	// members are being copied finds this entry instead of recursing without end.
	m_copies[toCopy] = result;
	result->copyFrom(toCopy, this);
	return result;
}

void Object::MemoryAccumulator::accumulate(const void *address, size_t bytes)
{
	// Only the first entry for an address counts: 64 bytes added twice under one address raise the
	// total by 64.
	if (m_seen.insert(address).second)
	{
		m_total += bytes;
	}
}

ArchivePtr Object::SaveContext::container(const std::string &typeName, unsigned int ioVersion)
{
	ArchivePtr result = m_directory->subdirectory(typeName, true);
	result->write("ioVersion", static_cast<int64_t>(ioVersion));
	return result;
}

void Object::SaveContext::save(const Object *object, Archive *container, const std::string &name)
{
	ArchivePtr directory = container->subdirectory(name, true);
	directory->write("typeName", std::string(object->typeName()));
	SaveContext context(directory);
	object->save(&context);
}

ConstArchivePtr Object::LoadContext::container(const std::string &typeName, unsigned int &ioVersion) const
{
	ConstArchivePtr result = m_directory->subdirectory(typeName);
	if (!result)
	{
		throw IOException("Object::LoadContext::container - nothing was saved for \"" + typeName + "\"");
	}
	// ioVersion is purely an output here; the value the caller passes in is overwritten with the
	// stored version.
	ioVersion = static_cast<unsigned int>(result->read<int64_t>("ioVersion"));
	return result;
}

ObjectPtr Object::LoadContext::load(const Archive *container, const std::string &name) const
{
	return Object::load(container, name);
}

// Object and Data are abstract: they are known to the type registry but not to the factory.
static Object::AbstractTypeDescription<Object> g_objectTypeDescription;
