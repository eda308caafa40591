#include "Ostrel/InternedString.h"

#include <mutex>
#include <unordered_set>

using namespace Ostrel;

namespace
{

// Nodes of an unordered_set never move, so the addresses handed out stay valid for the life
// of the process; the table is never shrunk.
struct Table
{
	std::mutex mutex;
	std::unordered_set<std::string> strings;
};

Table &table()
{
	static Table *t = new Table; // never destroyed: names outlive every static that holds one
	return *t;
}

const std::string *intern(const std::string &text)
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	return &*t.strings.insert(text).first;
}

} // namespace

InternedString::InternedString() : m_value(emptyString().m_value)
{
}

InternedString::InternedString(const char *text) : m_value(intern(text ? text : ""))
{
}

InternedString::InternedString(const std::string &text) : m_value(intern(text))
{
}

const InternedString &InternedString::emptyString()
{
	static const InternedString *empty = new InternedString(std::string());
	return *empty;
}

size_t InternedString::numUniqueStrings()
{
	Table &t = table();
	std::lock_guard<std::mutex> lock(t.mutex);
	return t.strings.size();
}
