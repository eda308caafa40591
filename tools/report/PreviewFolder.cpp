// Gives the report's pictures safe, unique names in their folder.

#include "PreviewFolder.h"

#include <cctype>

namespace fs = std::filesystem;

namespace OstrelVDBInspect
{

// Builds a picture's path from the cleaned file stem and grid name and claims it in m_used, so a
// repeated name gets "-2", then "-3"; names are compared within this object only, not with what
// the folder holds.
std::string PreviewFolder::claim(const std::string &fileName, const std::string &gridName, const std::string &kind)
{
	const std::string base = safeName(fs::path(fileName).stem().string()) + "." + safeName(gridName) + (kind.empty() ? "" : "." + kind);
	std::string name = base + ".png";
	for (int n = 2; !m_used.insert(name).second; ++n)
	{
		name = base + "-" + std::to_string(n) + ".png";
	}
	return (m_folder / name).string();
}

std::string PreviewFolder::safeName(const std::string &name)
{
	std::string safe;
	for (const unsigned char c : name.substr(0, 80))
	{
		const bool kept = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '=' || c == ',' || c == '@';
		// isalnum follows the locale, so the 0x80 test is what turns bytes of multi-byte
		// characters into '_'.
		safe += kept && c < 0x80 ? char(c) : '_';
	}
	if (safe.empty())
	{
		return "_";
	}
	if (safe[0] == '.')
	{
		safe[0] = '_';
	}
	return safe;
}

} // namespace OstrelVDBInspect
