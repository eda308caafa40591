// An object holding other objects by name.
#pragma once

#include <map>

#include "Ostrel/InternedString.h"
#include "Ostrel/Object.h"

namespace Ostrel
{

/// A map from names to objects, ordered by name. Copies copy the members through the copy
/// context, so members shared within one copied tree stay shared.
class CompoundObject : public Object
{
  public:
	OSTREL_DECLARE_OBJECT(CompoundObject, CompoundObjectTypeId, "CompoundObject", Object)

	using ObjectMap = std::map<InternedString, ObjectPtr>;

	/// An empty compound object.
	CompoundObject() = default;

	/// The member map; assigning to a slot stores the object and releases the previous one.
	ObjectMap &members() { return m_members; }
	const ObjectMap &members() const { return m_members; }

	/// The member of that name if it is a T, else null.
	template <class T> T *member(const InternedString &name)
	{
		auto it = m_members.find(name);
		return it != m_members.end() && it->second && it->second->isInstanceOf(T::staticTypeId()) ? static_cast<T *>(it->second.get())
		                                                                                          : nullptr;
	}
	template <class T> const T *member(const InternedString &name) const { return const_cast<CompoundObject *>(this)->member<T>(name); }

	bool isEqualTo(const Object *other) const override;
	void hash(MurmurHash &h) const override;
	void copyFrom(const Object *other, CopyContext *context) override;
	void save(SaveContext *context) const override;
	void load(LoadContextPtr context) override;
	void memoryUsage(MemoryAccumulator &accumulator) const override;

  private:
	ObjectMap m_members;
};

OSTREL_DECLARE_PTR(CompoundObject)

} // namespace Ostrel
