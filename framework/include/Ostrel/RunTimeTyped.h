// Run-time type identity and the process-wide type registry.
#pragma once

#include "Ostrel/RefCounted.h"
#include "Ostrel/TypeIds.h"

namespace Ostrel
{

OSTREL_DECLARE_PTR(RunTimeTyped)

/// Root of the framework's typed classes. Each class answers its own id and name and walks
/// its base chain for instance-of queries; the registry knows every type's name and base.
class RunTimeTyped : public RefCounted
{
  public:
	~RunTimeTyped() override = default;

	virtual TypeId typeId() const { return staticTypeId(); }
	virtual const char *typeName() const { return staticTypeName(); }
	/// True when this object is of the type with that id or derives from it.
	virtual bool isInstanceOf(TypeId typeId) const { return typeId == staticTypeId(); }
	/// True when this object is of the type with that exact name or derives from it.
	virtual bool isInstanceOf(const char *typeName) const;

	static TypeId staticTypeId() { return RunTimeTypedTypeId; }
	static const char *staticTypeName() { return "RunTimeTyped"; }

	/// Records a type in the registry.
	/// @throw InvalidArgumentException when the id or the name is already registered.
	static void registerType(TypeId typeId, const char *typeName, TypeId baseTypeId);
	/// The registered name of a type id, or an empty string.
	static std::string typeNameFromTypeId(TypeId typeId);
	/// The registered id of a type name, or InvalidTypeId.
	static TypeId typeIdFromTypeName(const char *typeName);
	/// The registered base of a type id, or InvalidTypeId (also for the root type).
	static TypeId baseTypeId(TypeId typeId);

	/// Registers a class's id, name and base at static initialisation.
	template <class T> struct TypeDescription
	{
		TypeDescription() { registerType(T::staticTypeId(), T::staticTypeName(), T::BaseClass::staticTypeId()); }
	};
};

} // namespace Ostrel

/// Declares the identity of a typed framework class deriving from Base: its handles, its
/// id and name, and instance-of queries that test this level and then ask the base.
#define OSTREL_DECLARE_RUNTIMETYPED(Type, Id, Name, Base)                                                                                  \
  public:                                                                                                                                  \
	using BaseClass = Base;                                                                                                                \
	using Ptr = boost::intrusive_ptr<Type>;                                                                                                \
	using ConstPtr = boost::intrusive_ptr<const Type>;                                                                                     \
	static ::Ostrel::TypeId staticTypeId()                                                                                                 \
	{                                                                                                                                      \
		return static_cast<::Ostrel::TypeId>(Id);                                                                                          \
	}                                                                                                                                      \
	static const char *staticTypeName()                                                                                                    \
	{                                                                                                                                      \
		return Name;                                                                                                                       \
	}                                                                                                                                      \
	::Ostrel::TypeId typeId() const override                                                                                               \
	{                                                                                                                                      \
		return staticTypeId();                                                                                                             \
	}                                                                                                                                      \
	const char *typeName() const override                                                                                                  \
	{                                                                                                                                      \
		return staticTypeName();                                                                                                           \
	}                                                                                                                                      \
	bool isInstanceOf(::Ostrel::TypeId id) const override                                                                                  \
	{                                                                                                                                      \
		return id == staticTypeId() || Base::isInstanceOf(id);                                                                             \
	}                                                                                                                                      \
	bool isInstanceOf(const char *name) const override                                                                                     \
	{                                                                                                                                      \
		return ::Ostrel::detail::sameTypeName(name, staticTypeName()) || Base::isInstanceOf(name);                                         \
	}

namespace Ostrel::detail
{
/// Exact, case-sensitive, whole-string comparison; a null name matches nothing.
bool sameTypeName(const char *a, const char *b);
} // namespace Ostrel::detail
