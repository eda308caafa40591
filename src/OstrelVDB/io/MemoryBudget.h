// What memory the process can still get before a limit stops it, checked before a first read
// allocates what the walk found the decoded grid needs.
#pragma once

#include <cstdint>
#include <string>

namespace OstrelVDB
{

/// The least room left under the limits that bind the process: the soft RLIMIT_AS against its
/// address space, the soft RLIMIT_DATA against its data, and its cgroup's memory.max against
/// memory.current.
struct MemoryHeadroom
{
	/// Bytes still to be had; UINT64_MAX when no limit binds.
	uint64_t bytes = UINT64_MAX;
	/// The limit that leaves the least: "RLIMIT_AS", "RLIMIT_DATA", "memory.max"; empty for none.
	std::string limit;
	/// The room left in the address space alone, which every new thread's stack and heap take.
	uint64_t addressSpaceBytes = UINT64_MAX;
};

/// The headroom as it is now.
MemoryHeadroom memoryHeadroom();

/// Refuses a read that needs more than the headroom leaves.
/// @throw std::system_error (ENOMEM) naming what (the file and the grid), both figures and the limit.
void checkMemoryFor(const std::string &what, uint64_t neededBytes, const MemoryHeadroom &headroom);

} // namespace OstrelVDB
