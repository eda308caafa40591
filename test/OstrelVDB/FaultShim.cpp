// The fault-injection seam's stand-ins for pread and fstat: linked before the C library, every
// call of the process comes here first and, unless it is the one to fail, goes on to the real one.
#include "FaultShim.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace
{

// While this is 0, chosen() returns before counting and counted() adds no bytes, so calls just
// pass through.
std::atomic<int> g_armed{0};
std::atomic<int> g_call{0};
std::atomic<int> g_mode{0};
std::atomic<int> g_error{0};
std::atomic<int> g_fired{0};
std::atomic<int64_t> g_nth{0};
std::atomic<int64_t> g_counts[2];
std::atomic<int64_t> g_preadBytes{0};

} // namespace

extern "C"
{

	void faultShimArm(int call, int64_t nth, int mode, int error)
	{
		// Cleared first and set last, so a call that begins during the reset passes through
		// instead of being matched against half-written settings.
		g_armed = 0;
		g_counts[0] = 0;
		g_counts[1] = 0;
		g_preadBytes = 0;
		g_call = call;
		g_nth = nth;
		g_mode = mode;
		g_error = error;
		g_fired = 0;
		g_armed = 1;
	}

	void faultShimDisarm()
	{
		// The counts and the fired flag stay readable until the next arming resets them.
		g_armed = 0;
	}

	int64_t faultShimCalls(int call)
	{
		return g_counts[call].load();
	}

	int64_t faultShimPreadBytes()
	{
		return g_preadBytes.load();
	}

	int faultShimFired()
	{
		return g_fired.load();
	}

	// Whether this call of that kind is the one to fail.
	static int chosen(int call)
	{
		if (!g_armed.load())
		{
			return 0;
		}
		// fetch_add returns the old value, so numbering starts at 1: nth 1 picks the first call
		// after arming, and nth 0 matches none and only counts.
		const int64_t n = g_counts[call].fetch_add(1) + 1;
		if (g_call.load() != call || g_nth.load() != n)
		{
			return 0;
		}
		g_fired = 1;
		return 1;
	}

	static ssize_t counted(ssize_t got)
	{
		if (got > 0 && g_armed.load())
		{
			g_preadBytes.fetch_add(got);
		}
		return got;
	}

	typedef ssize_t (*PreadFunction)(int, void *, size_t, off_t);
	typedef int (*FstatFunction)(int, struct stat *);

	static ssize_t shimPread(const char *name, int fd, void *buffer, size_t count, off_t offset)
	{
		// RTLD_NEXT searches the objects after this one; a plain lookup could find this definition
		// again and recurse.
		const PreadFunction real = reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, name));
		if (chosen(FAULT_SHIM_PREAD))
		{
			switch (g_mode.load())
			{
			// A return of 0 reads as end of file to the caller.
			case FAULT_SHIM_NOTHING:
				return 0;
			case FAULT_SHIM_SHORT:
				// A count of 4096 asks for 2048; a count of 1 stays 1, since half would be 0 and
				// look like end of file.
				return counted(real(fd, buffer, count > 1 ? count / 2 : count, offset));
			default:
				errno = g_error.load();
				return -1;
			}
		}
		return counted(real(fd, buffer, count, offset));
	}

	static int shimFstat(const char *name, int fd, struct stat *status)
	{
		const FstatFunction real = reinterpret_cast<FstatFunction>(dlsym(RTLD_NEXT, name));
		if (chosen(FAULT_SHIM_FSTAT))
		{
			// The mode is not consulted here: a chosen fstat fails with the armed errno.
			errno = g_error.load();
			return -1;
		}
		return real(fd, status);
	}

	ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
	{
		return shimPread("pread", fd, buffer, count, offset);
	}

	ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
	{
		return shimPread("pread64", fd, buffer, count, offset);
	}

	int fstat(int fd, struct stat *status) noexcept
	{
		return shimFstat("fstat", fd, status);
	}

	int fstat64(int fd, struct stat64 *status) noexcept
	{
		// The cast only fits the shared signature; the struct is filled by the real fstat64, found
		// by name.
		return shimFstat("fstat64", fd, reinterpret_cast<struct stat *>(status));
	}
}
