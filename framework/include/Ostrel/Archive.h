// A small in-memory archive: a tree of directories holding named values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "Ostrel/RefCounted.h"

namespace Ostrel
{

OSTREL_DECLARE_PTR(Archive)

/// One directory of an in-memory archive: named values and named subdirectories. What an
/// object saves can be read back, and inspected, entry by entry.
class Archive : public RefCounted
{
  public:
	using Value = std::variant<int64_t, double, std::string, std::vector<int64_t>, std::vector<double>>;

	/// The subdirectory of that name, made when create is true.
	/// @throw IOException when it is absent and create is false.
	ArchivePtr subdirectory(const std::string &name, bool create);
	/// The subdirectory of that name, or null.
	ConstArchivePtr subdirectory(const std::string &name) const;

	void write(const std::string &name, Value value);
	/// The value stored under name.
	/// @throw IOException when it is absent.
	const Value &read(const std::string &name) const;
	/// The value under name as T.
	/// @throw IOException when it is absent or holds another kind of value.
	template <typename T> const T &read(const std::string &name) const;

	bool hasEntry(const std::string &name) const { return m_values.count(name) != 0; }
	bool hasSubdirectory(const std::string &name) const { return m_subdirectories.count(name) != 0; }
	std::vector<std::string> entryNames() const;
	std::vector<std::string> subdirectoryNames() const;

  private:
	std::map<std::string, Value> m_values;
	std::map<std::string, ArchivePtr> m_subdirectories;
};

} // namespace Ostrel

#include "Ostrel/Exception.h"

template <typename T> const T &Ostrel::Archive::read(const std::string &name) const
{
	const T *value = std::get_if<T>(&read(name));
	if (!value)
	{
		throw IOException("Archive::read - entry \"" + name + "\" holds another kind of value");
	}
	return *value;
}
