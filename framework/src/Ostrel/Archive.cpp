/*
 * Keeps a tree of archives in memory, each node holding named values and named child archives. The
 * two subdirectory lookups differ on an absent child: the non-const one creates it or throws,
 * while the const one returns null for the caller to test. Reading an absent value throws too.
 */
#include "Ostrel/Archive.h"

#include "Ostrel/Exception.h"

using namespace Ostrel;

ArchivePtr Archive::subdirectory(const std::string &name, bool create)
{
	auto it = m_subdirectories.find(name);
	if (it != m_subdirectories.end())
	{
		return it->second;
	}
	if (!create)
	{
		throw IOException("Archive::subdirectory - no subdirectory \"" + name + "\"");
	}
	// The new child is stored before it is returned, so a later call with this name yields the
	// same archive.
	ArchivePtr result(new Archive);
	m_subdirectories[name] = result;
	return result;
}

ConstArchivePtr Archive::subdirectory(const std::string &name) const
{
	auto it = m_subdirectories.find(name);
	return it == m_subdirectories.end() ? nullptr : it->second;
}

void Archive::write(const std::string &name, Value value)
{
	// Writing a name again replaces its earlier value.
	m_values[name] = std::move(value);
}

const Archive::Value &Archive::read(const std::string &name) const
{
	auto it = m_values.find(name);
	if (it == m_values.end())
	{
		throw IOException("Archive::read - no entry \"" + name + "\"");
	}
	return it->second;
}

std::vector<std::string> Archive::entryNames() const
{
	std::vector<std::string> result;
	for (const auto &v : m_values)
	{
		result.push_back(v.first);
	}
	return result;
}

std::vector<std::string> Archive::subdirectoryNames() const
{
	std::vector<std::string> result;
	for (const auto &d : m_subdirectories)
	{
		result.push_back(d.first);
	}
	return result;
}
