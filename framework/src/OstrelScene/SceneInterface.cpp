/*
 * Opens scene files through a process-wide table that maps an extension to a creator function and
 * a mask of supported modes, and supplies default hashing and conversion between paths and
 * strings. A format enters itself with registerCreator; create then looks up the file name's
 * extension, checks the mode and calls the creator. Lookups use the extension with its leading
 * dot, so formats have to be registered with the dot too.
 */
#include "OstrelScene/SceneInterface.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "Ostrel/Exception.h"

using namespace OstrelScene;

namespace
{

struct Format
{
	unsigned int modes;
	SceneInterface::CreatorFn creator;
};

struct FormatRegistry
{
	std::mutex mutex;
	std::map<std::string, Format> formats;
};

FormatRegistry &formatRegistry()
{
	static FormatRegistry r;
	return r;
}

// Extensions are matched without regard to case, as file systems and users write them ("x.VDB").
std::string lowerCase(std::string text)
{
	// The unsigned char parameter matters: std::tolower is undefined for negative values other
	// than EOF, which a plain char can hold.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return text;
}

// The extension of the file name's last component, with its dot, in lower case: "a/b.c.VDB"
// gives ".vdb".
std::string extension(const std::string &fileName)
{
	const size_t slash = fileName.find_last_of('/');
	const size_t dot = fileName.find_last_of('.');
	// A dot before the last slash belongs to a directory name: "a.b/c" has its dot at 1 and its
	// slash at 3, so it has no extension.
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
	{
		return std::string();
	}
	return lowerCase(fileName.substr(dot));
}

} // namespace

bool SceneInterface::hasBound() const
{
	return true;
}

void SceneInterface::hashSet(const Name &setName, Ostrel::MurmurHash &h) const
{
	// Only the name is hashed, so an implementation whose set members can differ has to add them
	// itself.
	h.append(setName.string());
}

void SceneInterface::hash(HashType, double, Ostrel::MurmurHash &h) const
{
	h.append(typeName());
}

void SceneInterface::pathToString(const Path &path, std::string &s)
{
	s.clear();
	if (path.empty())
	{
		// The loop below would give an empty string for the root.
		s = "/";
		return;
	}
	for (const Name &name : path)
	{
		s += "/";
		s += name.string();
	}
}

void SceneInterface::stringToPath(const std::string &s, Path &path)
{
	path.clear();
	size_t start = 0;
	while (start <= s.size())
	{
		size_t end = s.find('/', start);
		if (end == std::string::npos)
		{
			end = s.size();
		}
		// Empty pieces are skipped, so leading, trailing and doubled slashes do not matter:
		// "/a//b/" gives a, b, and "/" gives the empty path.
		if (end > start)
		{
			path.emplace_back(s.substr(start, end - start));
		}
		start = end + 1;
	}
}

void SceneInterface::registerCreator(const std::string &extension, unsigned int modes, CreatorFn creator)
{
	FormatRegistry &r = formatRegistry();
	std::lock_guard<std::mutex> lock(r.mutex);
	// emplace leaves an existing entry alone and reports false, so the first registration
	// survives.
	if (!r.formats.emplace(lowerCase(extension), Format{modes, creator}).second)
	{
		throw Ostrel::InvalidArgumentException("SceneInterface::registerCreator - a scene format is already registered for \"" + extension +
		                                       "\"");
	}
}

SceneInterfacePtr SceneInterface::create(const std::string &fileName, unsigned int mode)
{
	const std::string ext = extension(fileName);
	Format format;
	{
		FormatRegistry &r = formatRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		auto it = r.formats.find(ext);
		if (it == r.formats.end())
		{
			throw Ostrel::InvalidArgumentException("SceneInterface::create - no scene format is registered for the extension of \"" +
			                                       fileName + "\"");
		}
		format = it->second;
	}
	// Each requested bit must be supported. With a mask of 3, mode 1 passes, while mode 4 leaves 4
	// & ~3 = 4 and is refused; mode 0 would pass the mask test and so is checked separately.
	if (mode == 0 || (mode & ~format.modes))
	{
		throw Ostrel::InvalidArgumentException("SceneInterface::create - \"" + fileName + "\" cannot be opened in mode " +
		                                       std::to_string(mode) + " (the \"" + ext + "\" format supports mode mask " +
		                                       std::to_string(format.modes) + ")");
	}
	// The creator runs outside the lock; its exceptions reach the caller unchanged.
	return format.creator(fileName, mode);
}

std::vector<std::string> SceneInterface::supportedExtensions(unsigned int modes)
{
	FormatRegistry &r = formatRegistry();
	std::lock_guard<std::mutex> lock(r.mutex);
	std::vector<std::string> result;
	for (const auto &[ext, format] : r.formats)
	{
		// One shared bit is enough here, unlike in create: a format with mask 1 is listed for
		// modes 3 although create refuses it mode 3. The result is sorted, following the map's
		// order.
		if (format.modes & modes)
		{
			result.push_back(ext);
		}
	}
	return result;
}

static Ostrel::RunTimeTyped::TypeDescription<SceneInterface> g_typeDescription;
