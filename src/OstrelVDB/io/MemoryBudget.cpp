// The process's memory headroom under its resource limits and its cgroup.
#include "io/MemoryBudget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace OstrelVDB
{

namespace
{

// The cgroup v2 folder of the process, found once: a process does not change its cgroup under
// a host that reads files.
const std::string &cgroupFolder()
{
	static const std::string folder = []
	{
		std::ifstream cgroups("/proc/self/cgroup");
		std::string line;
		while (std::getline(cgroups, line))
		{
			if (line.rfind("0::", 0) == 0)
			{
				return "/sys/fs/cgroup" + line.substr(3);
			}
		}
		return std::string();
	}();
	return folder;
}

// A number from a cgroup file; false for "max", a missing file or anything else.
bool cgroupValue(const std::string &name, uint64_t &value)
{
	std::ifstream in(cgroupFolder() + "/" + name);
	std::string text;
	if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
	{
		return false;
	}
	value = std::stoull(text);
	return true;
}

void lower(MemoryHeadroom &headroom, uint64_t limit, uint64_t used, const char *name)
{
	const uint64_t left = limit > used ? limit - used : 0;
	if (left < headroom.bytes)
	{
		headroom.bytes = left;
		headroom.limit = name;
	}
}

std::string mebibytes(uint64_t bytes)
{
	return std::to_string((bytes + (uint64_t(1) << 19)) >> 20) + " MiB";
}

} // namespace

MemoryHeadroom memoryHeadroom()
{
	MemoryHeadroom headroom;
	uint64_t sizePages = 0, residentPages = 0, sharedPages = 0, textPages = 0, libraryPages = 0, dataPages = 0;
	{
		std::ifstream statm("/proc/self/statm");
		statm >> sizePages >> residentPages >> sharedPages >> textPages >> libraryPages >> dataPages;
	}
	const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
	rlimit limit;
	if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
	{
		lower(headroom, limit.rlim_cur, sizePages * page, "RLIMIT_AS");
		headroom.addressSpaceBytes = headroom.bytes;
	}
	if (::getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
	{
		lower(headroom, limit.rlim_cur, dataPages * page, "RLIMIT_DATA");
	}
	uint64_t most = 0, current = 0;
	if (!cgroupFolder().empty() && cgroupValue("memory.max", most) && cgroupValue("memory.current", current))
	{
		lower(headroom, most, current, "memory.max");
	}
	return headroom;
}

void checkMemoryFor(const std::string &what, uint64_t neededBytes, const MemoryHeadroom &headroom)
{
	if (neededBytes <= headroom.bytes)
	{
		return;
	}
	throw std::system_error(ENOMEM, std::generic_category(),
	                        what + "needs about " + mebibytes(neededBytes) + " to read, the process can get " + mebibytes(headroom.bytes) +
	                            " more (" + headroom.limit + ")");
}

} // namespace OstrelVDB
