// Test helpers: what this process holds open, seen through /proc/self.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace OstrelVDBTest
{

/// The number of descriptors this process has open.
inline size_t openDescriptorCount()
{
	size_t count = 0;
	for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
	{
		++count;
	}
	return count;
}

/// How often this process holds the file open: descriptors on it plus mappings of it, found
/// through /proc/self (a deleted or renamed-over file still counts under its old name).
inline size_t openHandlesOn(const std::string &fileName)
{
	const std::string target = std::filesystem::weakly_canonical(fileName).string();
	const auto isTarget = [&target](const std::string &link) { return link == target || link == target + " (deleted)"; };

	size_t count = 0;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
	{
		std::error_code error;
		const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), error);
		if (!error && isTarget(link.string()))
		{
			++count;
		}
	}

	// A mapping keeps the file open even when its descriptor is closed.
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line))
	{
		const size_t slash = line.find('/');
		if (slash != std::string::npos && isTarget(line.substr(slash)))
		{
			++count;
		}
	}
	return count;
}

} // namespace OstrelVDBTest
