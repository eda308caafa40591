// Names stored once in a process-wide table, compared by address.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace Ostrel
{

/// An immutable name held in a thread-safe process-wide table: equal texts give equal values,
/// and copying or comparing for equality costs a pointer.
class InternedString
{
  public:
	/// The empty name.
	InternedString();
	InternedString(const char *text);
	InternedString(const std::string &text);

	/// The interned value of a NUL-terminated text.
	static InternedString internedString(const char *text) { return InternedString(text); }
	/// The empty name.
	static const InternedString &emptyString();

	const std::string &string() const { return *m_value; }
	const char *c_str() const { return m_value->c_str(); }
	size_t size() const { return m_value->size(); }

	bool operator==(const InternedString &other) const { return m_value == other.m_value; }
	bool operator!=(const InternedString &other) const { return m_value != other.m_value; }
	/// Orders by text, so that maps keyed by names iterate the same way in every process.
	bool operator<(const InternedString &other) const { return m_value != other.m_value && *m_value < *other.m_value; }

	/// The number of distinct names in the table.
	static size_t numUniqueStrings();

  private:
	const std::string *m_value;
};

inline std::ostream &operator<<(std::ostream &o, const InternedString &s)
{
	return o << s.string();
}

} // namespace Ostrel

template <> struct std::hash<Ostrel::InternedString>
{
	size_t operator()(const Ostrel::InternedString &s) const noexcept { return std::hash<const void *>()(s.c_str()); }
};
