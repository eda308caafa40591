// The framework's object protocol: equality, hashing, copying, persistence, memory, factory.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_set>

#include "Ostrel/MurmurHash.h"
#include "Ostrel/RunTimeTyped.h"

namespace Ostrel
{

OSTREL_DECLARE_PTR(Object)
OSTREL_DECLARE_PTR(Archive)

/// Base of every framework object. Derived classes override the protocol slots, each calling
/// the behaviour it inherits first.
class Object : public RunTimeTyped
{
  public:
	OSTREL_DECLARE_RUNTIMETYPED(Object, ObjectTypeId, "Object", RunTimeTyped)

	class CopyContext;
	class SaveContext;
	class LoadContext;
	class MemoryAccumulator;
	using LoadContextPtr = boost::intrusive_ptr<LoadContext>;

	~Object() override = default;

	/// True when other is an object of the same type with equal content.
	virtual bool isEqualTo(const Object *other) const;
	virtual bool isNotEqualTo(const Object *other) const { return !isEqualTo(other); }
	/// Appends the object's content to h; the base appends the type id.
	virtual void hash(MurmurHash &h) const;
	/// Makes this object a copy of other; context keeps shared members shared in the copy.
	virtual void copyFrom(const Object *other, CopyContext *context);
	/// Writes the object's state into the archive directory the context stands for.
	virtual void save(SaveContext *context) const;
	/// Reads the state save() wrote.
	virtual void load(LoadContextPtr context);
	/// Adds the object's memory to the accumulator.
	virtual void memoryUsage(MemoryAccumulator &accumulator) const;

	bool operator==(const Object &other) const { return isEqualTo(&other); }
	bool operator!=(const Object &other) const { return isNotEqualTo(&other); }

	/// The hash of the object alone, from the zero state.
	MurmurHash hash() const;
	/// The total number of bytes the object accounts for, each address counted once.
	size_t memoryUsage() const;
	/// A new object of the same type, made by the factory and filled by copyFrom.
	/// @throw InvalidArgumentException when the type has no factory entry.
	ObjectPtr copy() const;

	/// Saves the object under name in the archive directory.
	void save(Archive *archive, const std::string &name) const;
	/// Loads the object saved under name in the archive directory.
	/// @throw IOException when there is no such entry; InvalidArgumentException for an unknown type.
	static ObjectPtr load(const Archive *archive, const std::string &name);

	using CreatorFn = ObjectPtr (*)();
	/// Records the factory function of a type.
	/// @throw InvalidArgumentException when the id or the name already has one.
	static void registerType(TypeId typeId, const std::string &typeName, CreatorFn creator);
	/// A new object of that type.
	/// @throw InvalidArgumentException when no factory is registered for the id.
	static ObjectPtr create(TypeId typeId);
	/// A new object of that type.
	/// @throw InvalidArgumentException when no factory is registered for the name.
	static ObjectPtr create(const std::string &typeName);
	/// True when the factory can create the type.
	static bool isType(TypeId typeId);
	static bool isType(const std::string &typeName);

	/// Registers a concrete class with the type registry and the factory.
	template <class T> struct TypeDescription : public RunTimeTyped::TypeDescription<T>
	{
		TypeDescription() { Object::registerType(T::staticTypeId(), T::staticTypeName(), &creator); }
		static ObjectPtr creator() { return ObjectPtr(new T); }
	};

	/// Registers an abstract class with the type registry only.
	template <class T> using AbstractTypeDescription = RunTimeTyped::TypeDescription<T>;

  protected:
	Object() = default;
};

/// Copies objects once each while a tree of objects is copied, so shared members stay shared.
class Object::CopyContext
{
  public:
	/// The copy of an object made in this context, or a new one.
	ObjectPtr copy(const Object *toCopy);

	template <class T> boost::intrusive_ptr<T> copy(const T *toCopy)
	{
		return boost::static_pointer_cast<T>(copy(static_cast<const Object *>(toCopy)));
	}

  private:
	std::map<const Object *, ObjectPtr> m_copies;
};

/// Sums memory by address, so memory shared between objects is counted once.
class Object::MemoryAccumulator
{
  public:
	/// Adds bytes under an address; a second call with an address already seen adds nothing.
	void accumulate(const void *address, size_t bytes);
	/// Adds bytes that belong to no shared address.
	void accumulate(size_t bytes) { m_total += bytes; }
	size_t total() const { return m_total; }

  private:
	std::unordered_set<const void *> m_seen;
	size_t m_total = 0;
};

} // namespace Ostrel

/// Declares a concrete or abstract framework object class: its identity and the conveniences
/// of Object that overriding the protocol slots would otherwise hide. They are taken from Base,
/// so that a qualified Base::hash(h) in a derived class still reaches Base's nearest override.
#define OSTREL_DECLARE_OBJECT(Type, Id, Name, Base)                                                                                        \
	OSTREL_DECLARE_RUNTIMETYPED(Type, Id, Name, Base)                                                                                      \
	using Base::hash;                                                                                                                      \
	using Base::memoryUsage;                                                                                                               \
	using Base::save;                                                                                                                      \
	Ptr copy() const                                                                                                                       \
	{                                                                                                                                      \
		return boost::static_pointer_cast<Type>(::Ostrel::Object::copy());                                                                 \
	}
