// Parsing of frame placeholders and of frame numbers in file names.
#include "sequence/FramePattern.h"

#include "Ostrel/Exception.h"

#include <cctype>
#include <climits>
#include <cstdlib>

using namespace OstrelVDB;

namespace
{

bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}

// A placeholder found in a file's name: where it starts and ends, and its padding.
struct Placeholder
{
	size_t begin = std::string::npos;
	size_t end = 0;
	int padding = 1;
};

// The last placeholder in the name: a run of '#', "%0Nd"/"%Nd"/"%d", or "$F" with optional digits.
Placeholder findPlaceholder(const std::string &name)
{
	Placeholder found;
	for (size_t i = 0; i < name.size(); ++i)
	{
		if (name[i] == '#')
		{
			size_t j = i;
			while (j < name.size() && name[j] == '#')
			{
				++j;
			}
			found = {i, j, int(j - i)};
			i = j - 1;
		}
		else if (name[i] == '%')
		{
			size_t j = i + 1;
			while (j < name.size() && isDigit(name[j]) && j - i < 4)
			{
				++j;
			}
			if (j < name.size() && name[j] == 'd')
			{
				const int padding = j > i + 1 ? std::atoi(name.substr(i + 1, j - i - 1).c_str()) : 1;
				found = {i, j + 1, padding < 1 ? 1 : padding};
				i = j;
			}
		}
		else if (name[i] == '$' && i + 1 < name.size() && name[i + 1] == 'F')
		{
			size_t j = i + 2;
			while (j < name.size() && isDigit(name[j]) && j - i < 4)
			{
				++j;
			}
			const int padding = j > i + 2 ? std::atoi(name.substr(i + 2, j - i - 2).c_str()) : 1;
			found = {i, j, padding < 1 ? 1 : padding};
			i = j - 1;
		}
	}
	return found;
}

// The folder part of a name, with its trailing slash, and the file's name.
std::pair<std::string, std::string> splitFolder(const std::string &name)
{
	const size_t slash = name.rfind('/');
	if (slash == std::string::npos)
	{
		return {std::string(), name};
	}
	return {name.substr(0, slash + 1), name.substr(slash + 1)};
}

} // namespace

bool FramePattern::hasPlaceholder(const std::string &name)
{
	return findPlaceholder(splitFolder(name).second).begin != std::string::npos;
}

FramePattern FramePattern::parse(const std::string &name)
{
	const auto [directory, file] = splitFolder(name);
	FramePattern result;
	result.directory = directory;

	const Placeholder placeholder = findPlaceholder(file);
	if (placeholder.begin != std::string::npos)
	{
		result.prefix = file.substr(0, placeholder.begin);
		result.suffix = file.substr(placeholder.end);
		result.padding = placeholder.padding;
		return result;
	}

	// The name of one frame: the run of digits that ends where the extension starts.
	const size_t dot = file.rfind('.');
	size_t end = dot == std::string::npos || dot == 0 ? file.size() : dot;
	size_t begin = end;
	while (begin > 0 && isDigit(file[begin - 1]))
	{
		--begin;
	}
	if (begin == end)
	{
		throw Ostrel::InvalidArgumentException("VDBSequence - \"" + name +
		                                       "\" names no frame: give a frame placeholder (####, %04d, $F4) or the name of "
		                                       "one frame, with its number just before the extension");
	}
	result.padding = int(end - begin);
	// A minus sign right after a separator belongs to the number: smoke.-12.vdb is frame -12.
	if (begin > 0 && file[begin - 1] == '-' && (begin == 1 || !std::isalnum(static_cast<unsigned char>(file[begin - 2]))))
	{
		--begin;
	}
	result.prefix = file.substr(0, begin);
	result.suffix = file.substr(end);
	return result;
}

std::optional<int> FramePattern::frameOf(const std::string &entryName) const
{
	if (entryName.size() <= prefix.size() + suffix.size() || entryName.compare(0, prefix.size(), prefix) != 0 ||
	    entryName.compare(entryName.size() - suffix.size(), suffix.size(), suffix) != 0)
	{
		return std::nullopt;
	}
	const size_t begin = prefix.size();
	const size_t end = entryName.size() - suffix.size();
	size_t digits = begin;
	const bool negative = entryName[digits] == '-';
	if (negative)
	{
		++digits;
	}
	// Ten digits at most: every frame number fits an int.
	if (digits == end || end - digits > 10)
	{
		return std::nullopt;
	}
	long long value = 0;
	for (size_t i = digits; i < end; ++i)
	{
		if (!isDigit(entryName[i]))
		{
			return std::nullopt;
		}
		value = value * 10 + (entryName[i] - '0');
	}
	value = negative ? -value : value;
	if (value < INT_MIN || value > INT_MAX)
	{
		return std::nullopt;
	}
	// Only the name this pattern writes for the frame: 0042 and 042 are not both frame 42.
	if (this->entryName(int(value)) != entryName)
	{
		return std::nullopt;
	}
	return int(value);
}

std::string FramePattern::entryName(int frame) const
{
	// The sign and at least padding digits, as printf's precision writes them.
	const long long magnitude = frame < 0 ? -(long long)frame : frame;
	std::string digits = std::to_string(magnitude);
	if (int(digits.size()) < padding)
	{
		digits.insert(0, size_t(padding) - digits.size(), '0');
	}
	return prefix + (frame < 0 ? "-" : "") + digits + suffix;
}

std::string FramePattern::fileName(int frame) const
{
	return directory + entryName(frame);
}

std::string FramePattern::listedDirectory() const
{
	return directory.empty() ? std::string(".") : directory;
}
