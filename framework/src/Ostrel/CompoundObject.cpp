/*
 * Implements the object operations for a map of named members, any of which may be null. Each
 * override runs the base class's part and then walks m_members, descending into the members;
 * copying, saving and loading do so through a context. Null members count in comparison and
 * hashing but are not saved, so they are absent after loading.
 */
#include "Ostrel/CompoundObject.h"

#include "Ostrel/ObjectContexts.h"

using namespace Ostrel;

bool CompoundObject::isEqualTo(const Object *other) const
{
	if (!Object::isEqualTo(other))
	{
		return false;
	}
	const ObjectMap &otherMembers = static_cast<const CompoundObject *>(other)->m_members;
	if (otherMembers.size() != m_members.size())
	{
		return false;
	}
	// With equal sizes, finding each of our names in the other map proves that both hold the same
	// names.
	for (const auto &[name, member] : m_members)
	{
		auto it = otherMembers.find(name);
		if (it == otherMembers.end())
		{
			return false;
		}
		// The same pointer on both sides, or null on both, is equal without a deep comparison; a
		// null only on our side is unequal.
		if (member != it->second && (!member || !member->isEqualTo(it->second.get())))
		{
			return false;
		}
	}
	return true;
}

void CompoundObject::hash(MurmurHash &h) const
{
	Object::hash(h);
	for (const auto &[name, member] : m_members)
	{
		// The name is hashed even for a null member, so its presence still contributes.
		h.append(name.string());
		if (member)
		{
			member->hash(h);
		}
	}
}

void CompoundObject::copyFrom(const Object *other, CopyContext *context)
{
	Object::copyFrom(other, context);
	if (!other || !other->isInstanceOf(staticTypeId()))
	{
		return;
	}
	// Without a context of the caller's, shared members are copied once within this call.
	CopyContext local;
	CopyContext &copies = context ? *context : local;
	m_members.clear();
	for (const auto &[name, member] : static_cast<const CompoundObject *>(other)->m_members)
	{
		m_members[name] = copies.copy(member.get());
	}
}

void CompoundObject::save(SaveContext *context) const
{
	Object::save(context);
	ArchivePtr container = context->container(staticTypeName(), 0);
	ArchivePtr members = container->subdirectory("members", true);
	for (const auto &[name, member] : m_members)
	{
		if (member)
		{
			context->save(member.get(), members.get(), name.string());
		}
	}
}

void CompoundObject::load(LoadContextPtr context)
{
	Object::load(context);
	unsigned int ioVersion = 0;
	ConstArchivePtr container = context->container(staticTypeName(), ioVersion);
	ConstArchivePtr members = container->subdirectory("members");
	m_members.clear();
	if (members)
	{
		for (const std::string &name : members->subdirectoryNames())
		{
			m_members[name] = context->load(members.get(), name);
		}
	}
}

void CompoundObject::memoryUsage(MemoryAccumulator &accumulator) const
{
	Object::memoryUsage(accumulator);
	// Adds four pointers per entry to the size of the pair itself: with 8-byte pointers, 10
	// members add 320 bytes.
	accumulator.accumulate(&m_members, m_members.size() * (sizeof(ObjectMap::value_type) + 4 * sizeof(void *)));
	for (const auto &member : m_members)
	{
		if (member.second)
		{
			member.second->memoryUsage(accumulator);
		}
	}
}

static Object::TypeDescription<CompoundObject> g_typeDescription;
