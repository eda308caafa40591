// Test helpers: running a case in a forked child, so that a crash or a hang of the code under test
// is observed and attributed instead of taking the test down.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTRELVDB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTRELVDB_TEST_SANITIZED 1
#endif
#endif

#if defined(OSTRELVDB_TEST_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

namespace OstrelVDBTest
{

/// What became of a forked child.
struct ChildResult
{
	/// Exit status when the child exited, else -1.
	int exitCode = -1;
	/// The signal that ended the child, else 0.
	int signal = 0;
	/// True when the watchdog alarm ended the child.
	bool timedOut = false;
	/// True when the child died of another signal or of a sanitizer report.
	bool crashed = false;
	/// Lines "object +offset|symbol" of the stack at the crash or the timeout, innermost first.
	std::vector<std::string> frames;
	/// Who owns the innermost frame that is neither a system library nor the crash handler:
	/// "openvdb", "ours" or "unknown"; empty without a crash or a timeout.
	std::string owner;
	/// Processor time the child used, user and system.
	double cpuSeconds = 0.0;
	/// The child's peak resident memory.
	size_t peakMemoryBytes = 0;
	/// Every other line the child reported, in order.
	std::vector<std::string> lines;
	/// One line for a report: how the child ended and where.
	std::string describe() const;
};

namespace Detail
{

inline int &reportDescriptor()
{
	static int descriptor = -1;
	return descriptor;
}

inline void writeAll(int fd, const char *data, size_t size)
{
	while (size > 0)
	{
		const ssize_t written = ::write(fd, data, size);
		if (written <= 0)
		{
			if (written < 0 && errno == EINTR)
			{
				continue;
			}
			return;
		}
		data += written;
		size -= static_cast<size_t>(written);
	}
}

inline void writeLine(const std::string &line)
{
	const std::string text = line + "\n";
	writeAll(reportDescriptor(), text.data(), text.size());
}

// Writes the current stack with mangled names; the parent demangles. Runs in a dying child,
// perhaps with a corrupt heap, so it formats into the stack and never allocates.
inline void writeStack(const char *what)
{
	char line[1024];
	int length = std::snprintf(line, sizeof(line), "CRASH %s\n", what);
	writeAll(reportDescriptor(), line, static_cast<size_t>(std::min<int>(length, sizeof(line) - 1)));
	void *frames[96];
	const int count = ::backtrace(frames, 96);
	for (int i = 0; i < count; ++i)
	{
		Dl_info info;
		std::memset(&info, 0, sizeof(info));
		// Return addresses point after the call; step back into it.
		char *address = i == 0 ? static_cast<char *>(frames[i]) : static_cast<char *>(frames[i]) - 1;
		const bool found = ::dladdr(address, &info) != 0;
		length = std::snprintf(line, sizeof(line), "FRAME %s +%#lx|%s\n", found && info.dli_fname ? info.dli_fname : "?",
		                       static_cast<unsigned long>(address - static_cast<char *>(found ? info.dli_fbase : nullptr)),
		                       found && info.dli_sname ? info.dli_sname : "?");
		writeAll(reportDescriptor(), line, static_cast<size_t>(std::min<int>(length, sizeof(line) - 1)));
	}
}

inline std::string demangledFrame(const std::string &frame)
{
	const size_t bar = frame.find('|');
	if (bar == std::string::npos)
	{
		return frame;
	}
	int status = 0;
	char *demangled = abi::__cxa_demangle(frame.c_str() + bar + 1, nullptr, nullptr, &status);
	const std::string result = frame.substr(0, bar + 1) + (status == 0 && demangled ? demangled : frame.substr(bar + 1));
	std::free(demangled);
	return result;
}

inline void onFatalSignal(int signalNumber)
{
	// A handler that itself hangs still ends.
	::signal(SIGALRM, SIG_DFL);
	::alarm(10);
	writeStack(signalNumber == SIGALRM ? "timeout" : sigabbrev_np(signalNumber));
	::signal(signalNumber, SIG_DFL);
	::raise(signalNumber);
	::_exit(128 + signalNumber);
}

#if defined(OSTRELVDB_TEST_SANITIZED)
inline void onSanitizerDeath()
{
	writeStack("sanitizer report");
}
#endif

inline void installCrashHandlers()
{
	// Loads the unwinder now rather than inside a handler.
	void *warmUp[4];
	::backtrace(warmUp, 4);

	const int signals[] = {SIGALRM, SIGABRT, SIGILL, SIGTRAP, SIGSEGV, SIGBUS, SIGFPE};
#if defined(OSTRELVDB_TEST_SANITIZED)
	// The sanitizer's reports of bad memory accesses end by calling us back.
	__sanitizer_set_death_callback(&onSanitizerDeath);
#endif
	for (int signalNumber : signals)
	{
		struct sigaction action;
		std::memset(&action, 0, sizeof(action));
		action.sa_handler = &onFatalSignal;
		sigemptyset(&action.sa_mask);
		action.sa_flags = SA_NODEFER;
		::sigaction(signalNumber, &action, nullptr);
	}
}

inline bool isSystemObject(const std::string &object)
{
	static const char *const systemLibraries[] = {"/libc.so",     "/libstdc++.so", "/libgcc_s.so",  "/libm.so",      "/libasan.so",
	                                              "/libubsan.so", "/libtsan.so",   "/liblsan.so",   "/libclang_rt",  "/libz.so",
	                                              "/libblosc.so", "/libtbb.so",    "/libtbbmalloc", "/ld-linux",     "/libboost_iostreams",
	                                              "/liblz4",      "/libzstd",      "/libsnappy",    "/libpthread.so"};
	for (const char *library : systemLibraries)
	{
		if (object.find(library) != std::string::npos)
		{
			return true;
		}
	}
	return object == "?";
}

inline bool isLibraryCode(const std::string &frame)
{
	// The qualified name without a return type or template arguments.
	std::string symbol = frame.substr(frame.find('|') + 1);
	// The allocator (the sanitizer's, linked into the test binary) did not fail by itself: the
	// caller asked for the memory.
	if (symbol.rfind("operator new", 0) == 0 || symbol.rfind("operator delete", 0) == 0)
	{
		return true;
	}
	// Likewise the sanitizer's interceptors of the C library's memory functions.
	for (const char *function : {"memcpy", "memmove", "memset", "memcmp", "strlen"})
	{
		if (symbol == function)
		{
			return true;
		}
	}
	symbol = symbol.substr(0, symbol.find_first_of("<("));
	symbol = symbol.substr(symbol.find_last_of(' ') == std::string::npos ? 0 : symbol.find_last_of(' ') + 1);
	// Templates of the standard library, TBB and Boost are instantiated in every binary; the
	// code that called them owns what they do.
	for (const char *prefix : {"std::", "__gnu_cxx::", "tbb::", "boost::", "__"})
	{
		if (symbol.rfind(prefix, 0) == 0)
		{
			return true;
		}
	}
	return isSystemObject(frame.substr(0, frame.find(" +")));
}

inline std::string crashOwner(const std::vector<std::string> &frames)
{
	// The first frames are the handler's own; then come the system's (signal return, sanitizer
	// runtime, abort, memcpy); the next frame is the culprit.
	const auto objectOf = [](const std::string &frame)
	{
		const std::string object = frame.substr(0, frame.find(" +"));
		std::error_code ignored;
		return object.empty() || object[0] == '/' || object == "?" ? object : std::filesystem::weakly_canonical(object, ignored).string();
	};
	// Start after the handler's own frames (the body that crashed ran under startChild, further
	// down the same stack).
	size_t i = 0;
	while (i < frames.size() && frames[i].find("|OstrelVDBTest::Detail::writeStack") == std::string::npos)
	{
		++i;
	}
	while (i < frames.size() && (frames[i].find("|OstrelVDBTest::Detail::writeStack") != std::string::npos ||
	                             frames[i].find("|OstrelVDBTest::Detail::on") != std::string::npos))
	{
		++i;
	}
	if (i == frames.size())
	{
		i = 0;
	}
	while (i < frames.size() && isLibraryCode(frames[i]))
	{
		++i;
	}
	if (i == frames.size())
	{
		return "unknown";
	}
	const std::string object = objectOf(frames[i]);
	std::string symbol = frames[i].substr(frames[i].find('|') + 1);
	symbol = symbol.substr(0, symbol.find_first_of("<("));
	symbol = symbol.substr(symbol.find_last_of(' ') == std::string::npos ? 0 : symbol.find_last_of(' ') + 1);
	// OpenVDB's templates are compiled into our binaries too; their names still tell.
	if (object.find("/libopenvdb") != std::string::npos || symbol.rfind("openvdb::", 0) == 0)
	{
		return "openvdb";
	}
	return "ours";
}

// Replaces each frame in our own binaries by its chain of inlined functions, innermost first,
// through addr2line: OpenVDB's templates are inlined into our code, and a frame named after our
// function may really be OpenVDB's. Frames stay as they are when addr2line is not there.
inline std::vector<std::string> expandInlinedFrames(const std::vector<std::string> &frames)
{
	const auto needsExpanding = [](const std::string &object)
	{ return !isSystemObject(object) && object.find("/libopenvdb") == std::string::npos; };
	// One addr2line run per binary, for all of its frames.
	std::map<std::string, std::vector<std::string>> offsets;
	for (const std::string &frame : frames)
	{
		const size_t plus = frame.find(" +");
		if (plus != std::string::npos && needsExpanding(frame.substr(0, plus)))
		{
			offsets[frame.substr(0, plus)].push_back(frame.substr(plus + 2, frame.find('|') - plus - 2));
		}
	}
	std::map<std::string, std::vector<std::string>> chains; // "object +offset" -> functions
	for (const auto &[object, list] : offsets)
	{
		std::string command = "addr2line -a -f -C -i -e '" + object + "'";
		for (const std::string &offset : list)
		{
			command += " " + offset;
		}
		FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
		if (!pipe)
		{
			continue;
		}
		char buffer[8192];
		std::string key;
		bool isFunction = true;
		while (std::fgets(buffer, sizeof(buffer), pipe))
		{
			std::string text(buffer);
			text.erase(text.find_last_not_of('\n') + 1);
			if (text.rfind("0x", 0) == 0)
			{
				// addr2line pads the address; frames carry it unpadded.
				key = object + " +" + "0x" + text.substr(std::min(text.find_first_not_of('0', 2), text.size() - 1));
				isFunction = true;
				continue;
			}
			if (isFunction && text != "??")
			{
				chains[key].push_back(text);
			}
			isFunction = !isFunction;
		}
		::pclose(pipe);
	}

	std::vector<std::string> result;
	for (const std::string &frame : frames)
	{
		const std::string key = frame.substr(0, frame.find('|'));
		const auto it = chains.find(key);
		if (it == chains.end())
		{
			result.push_back(frame);
			continue;
		}
		for (const std::string &function : it->second)
		{
			result.push_back(key + "|" + function);
		}
	}
	return result;
}

} // namespace Detail

inline std::string ChildResult::describe() const
{
	std::ostringstream s;
	if (timedOut)
	{
		s << "timed out";
	}
	else if (signal)
	{
		s << "killed by signal " << signal << " (" << ::strsignal(signal) << ")";
	}
	else
	{
		s << "exited with " << exitCode;
	}
	for (const std::string &line : lines)
	{
		if (line.rfind("uncaught", 0) == 0)
		{
			s << ", " << line;
		}
	}
	if (crashed || timedOut)
	{
		s << (crashed ? ", crash" : "") << " in code owned by " << owner;
		for (size_t i = 0; i < frames.size() && i < 12; ++i)
		{
			s << "\n    " << frames[i];
		}
	}
	return s.str();
}

/// Writes one line to the parent, unbuffered, from inside runInChild's body.
inline void reportLine(const std::string &line)
{
	Detail::writeLine("LINE " + line);
}

namespace Detail
{

struct RunningChild
{
	pid_t pid = -1;
	int descriptor = -1;
	std::string text;
};

inline RunningChild startChild(const std::function<int()> &body, unsigned timeoutSeconds, size_t dataLimit)
{
	int fds[2];
	if (::pipe2(fds, O_CLOEXEC) != 0)
	{
		throw std::runtime_error("runInChild - pipe failed");
	}
	std::fflush(nullptr);
	const pid_t pid = ::fork();
	if (pid < 0)
	{
		::close(fds[0]);
		::close(fds[1]);
		throw std::runtime_error("runInChild - fork failed");
	}
	if (pid == 0)
	{
		::close(fds[0]);
		reportDescriptor() = fds[1];
#if !defined(OSTRELVDB_TEST_SANITIZED)
		const rlimit limit = {dataLimit, dataLimit};
		::setrlimit(RLIMIT_DATA, &limit);
#else
		(void)dataLimit;
#endif
		installCrashHandlers();
		::alarm(timeoutSeconds);
		int status = 100;
		try
		{
			status = body();
		}
		catch (const std::exception &e)
		{
			writeLine(std::string("LINE uncaught exception: ") + e.what());
		}
		catch (...)
		{
			writeLine("LINE uncaught exception of unknown type");
		}
		std::fflush(nullptr);
		// No exit handlers: they belong to the parent's copy of the process.
		::_exit(status);
	}
	::close(fds[1]);
	RunningChild child;
	child.pid = pid;
	child.descriptor = fds[0];
	return child;
}

// Reads what is there; false at the end of the child's output.
inline bool readFromChild(RunningChild &child)
{
	char buffer[4096];
	for (;;)
	{
		const ssize_t n = ::read(child.descriptor, buffer, sizeof(buffer));
		if (n < 0 && errno == EINTR)
		{
			continue;
		}
		if (n <= 0)
		{
			return false;
		}
		child.text.append(buffer, static_cast<size_t>(n));
		return true;
	}
}

inline ChildResult finishChild(RunningChild &child)
{
	::close(child.descriptor);
	int status = 0;
	rusage usage;
	std::memset(&usage, 0, sizeof(usage));
	while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR)
	{
	}

	ChildResult result;
	result.cpuSeconds =
	    double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
	result.peakMemoryBytes = size_t(usage.ru_maxrss) * 1024;
	if (WIFEXITED(status))
	{
		result.exitCode = WEXITSTATUS(status);
	}
	else if (WIFSIGNALED(status))
	{
		result.signal = WTERMSIG(status);
		result.timedOut = result.signal == SIGALRM;
	}

	std::istringstream lines(child.text);
	std::string line;
	while (std::getline(lines, line))
	{
		if (line.rfind("CRASH ", 0) == 0)
		{
			if (line == "CRASH timeout")
			{
				result.timedOut = true;
			}
			else
			{
				result.crashed = true;
			}
		}
		else if (line.rfind("FRAME ", 0) == 0)
		{
			result.frames.push_back(demangledFrame(line.substr(6)));
		}
		else if (line.rfind("LINE ", 0) == 0)
		{
			result.lines.push_back(line.substr(5));
		}
	}
	if (result.signal != 0 && !result.timedOut)
	{
		result.crashed = true;
	}
	if (result.crashed || result.timedOut)
	{
		result.frames = expandInlinedFrames(result.frames);
		result.owner = crashOwner(result.frames);
	}
	return result;
}

} // namespace Detail

/// Runs body in a forked child and waits for it. The child's exit status is body's result; a
/// crash or a hang (more than timeoutSeconds) is caught, with the stack where it happened.
/// Without a sanitizer the child's heap and other writable memory is limited to dataLimit bytes, so
/// that a corrupt size field cannot make it exhaust the machine's memory.
inline ChildResult runInChild(const std::function<int()> &body, unsigned timeoutSeconds, size_t dataLimit = size_t(512) << 20)
{
	Detail::RunningChild child = Detail::startChild(body, timeoutSeconds, dataLimit);
	while (Detail::readFromChild(child))
	{
	}
	return Detail::finishChild(child);
}

/// Runs each body in its own forked child, at most jobs at a time, as runInChild does; the
/// results are in the order of the bodies.
inline std::vector<ChildResult> runInChildren(const std::vector<std::function<int()>> &bodies, unsigned timeoutSeconds, unsigned jobs,
                                              size_t dataLimit = size_t(512) << 20)
{
	std::vector<ChildResult> results(bodies.size());
	std::vector<std::pair<size_t, Detail::RunningChild>> running;
	size_t next = 0;
	while (next < bodies.size() || !running.empty())
	{
		while (next < bodies.size() && running.size() < std::max(jobs, 1u))
		{
			running.emplace_back(next, Detail::startChild(bodies[next], timeoutSeconds, dataLimit));
			++next;
		}
		std::vector<pollfd> polls;
		for (const auto &entry : running)
		{
			polls.push_back({entry.second.descriptor, POLLIN, 0});
		}
		if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR)
		{
			throw std::runtime_error("runInChildren - poll failed");
		}
		for (size_t i = polls.size(); i-- > 0;)
		{
			if (polls[i].revents && !Detail::readFromChild(running[i].second))
			{
				results[running[i].first] = Detail::finishChild(running[i].second);
				running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
			}
		}
	}
	return results;
}

} // namespace OstrelVDBTest
