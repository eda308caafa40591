/*
 * Keeps a process-wide table of run-time types, each an id with its name and its base type's id,
 * and answers lookups between them. Registration and lookups share one mutex. A lookup that finds
 * nothing returns an empty string or InvalidTypeId, whereas registering an id or a name twice
 * throws.
 */
#include "Ostrel/RunTimeTyped.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Ostrel/Exception.h"

using namespace Ostrel;

namespace
{

struct TypeRegistry
{
	std::mutex mutex;
	std::map<TypeId, std::pair<std::string, TypeId>> byId; // name and base
	std::map<std::string, TypeId> byName;
};

// A function-local static, so registrations from any translation unit work in any order.
TypeRegistry &registry()
{
	static TypeRegistry r;
	return r;
}

// Enters the root type during static initialisation. Its base is InvalidTypeId, which ends a walk
// up the hierarchy with baseTypeId.
struct RegisterRoot
{
	RegisterRoot() { RunTimeTyped::registerType(RunTimeTypedTypeId, "RunTimeTyped", InvalidTypeId); }
} g_registerRoot;

} // namespace

bool Ostrel::detail::sameTypeName(const char *a, const char *b)
{
	// Compares characters rather than pointers; a null on either side, or on both, gives false.
	return a && b && std::strcmp(a, b) == 0;
}

bool RunTimeTyped::isInstanceOf(const char *typeName) const
{
	return detail::sameTypeName(typeName, staticTypeName());
}

void RunTimeTyped::registerType(TypeId typeId, const char *typeName, TypeId baseTypeId)
{
	TypeRegistry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	const std::string name = typeName ? typeName : "";
	if (r.byId.count(typeId))
	{
		throw InvalidArgumentException("RunTimeTyped::registerType - type id " + std::to_string(typeId) + " is already registered as \"" +
		                               r.byId[typeId].first + "\"");
	}
	if (r.byName.count(name))
	{
		throw InvalidArgumentException("RunTimeTyped::registerType - type name \"" + name + "\" is already registered");
	}
	// The base id is stored unchecked, so a type can be registered before its base, as the order
	// of static initialisation across files may require.
	r.byId[typeId] = {name, baseTypeId};
	r.byName[name] = typeId;
}

std::string RunTimeTyped::typeNameFromTypeId(TypeId typeId)
{
	TypeRegistry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	auto it = r.byId.find(typeId);
	return it == r.byId.end() ? std::string() : it->second.first;
}

TypeId RunTimeTyped::typeIdFromTypeName(const char *typeName)
{
	TypeRegistry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	auto it = r.byName.find(typeName ? typeName : "");
	return it == r.byName.end() ? InvalidTypeId : it->second;
}

TypeId RunTimeTyped::baseTypeId(TypeId typeId)
{
	TypeRegistry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	auto it = r.byId.find(typeId);
	return it == r.byId.end() ? InvalidTypeId : it->second.second;
}
