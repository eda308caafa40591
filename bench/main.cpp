// The benchmark suite: OstrelVDB against plain OpenVDB calls, side by side in one run.
// Usage: ostrelvdb_bench --ostrelvdb_data=FOLDER [--ostrelvdb_tiny] [Google Benchmark flags]
#include <sched.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "BenchRegistry.h"

using namespace OstrelVDBBench;

// Sets the data folder before registering, because register functions build their file paths at
// once, and registers before the run. Returns 2 for a bad folder or an unrecognised flag,
// otherwise 0.
int main(int argc, char **argv)
{
	std::string folder;
	bool tiny = false;
	std::vector<char *> rest;
	// Starts at 0 to keep the program name, which benchmark::Initialize expects first.
	for (int i = 0; i < argc; ++i)
	{
		const std::string arg = argv[i];
		const std::string dataFlag = "--ostrelvdb_data=";
		if (arg.compare(0, dataFlag.size(), dataFlag) == 0)
		{
			folder = arg.substr(dataFlag.size());
		}
		else if (arg == "--ostrelvdb_tiny")
		{
			tiny = true;
		}
		else
		{
			rest.push_back(argv[i]);
		}
	}
	if (folder.empty() || !std::filesystem::exists(std::filesystem::path(folder) / Files::manifest))
	{
		std::cerr << "ostrelvdb_bench: --ostrelvdb_data=FOLDER must name a complete data set; bench/run generates one" << std::endl;
		return 2;
	}
	setDataFolder(folder, tiny);
	initializeOpenVDB();

	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	// The CPUs this process may run on, or -1 when the affinity can't be read.
	const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
	benchmark::AddCustomContext("usable_cpus", std::to_string(usable));
	benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
	benchmark::AddCustomContext("data_folder", folder);

	registerOpenBoundBenchmarks();
	registerGridAccessBenchmarks();
	registerHashBenchmarks();
	registerHashMemoryBenchmarks();
	registerConstantCostBenchmarks();
	registerConcurrencyBenchmarks();
	registerPipelinedHashBenchmarks();
	registerValidationBenchmarks();
	registerSequenceIndexBenchmarks();

	// Counted before the null is added, as argc leaves out argv's terminator: the program name and
	// one benchmark flag give a count of 2 and three elements. Initialize then lowers the count as
	// it removes the flags it knows.
	int restCount = static_cast<int>(rest.size());
	rest.push_back(nullptr);
	benchmark::Initialize(&restCount, rest.data());
	if (benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
	{
		return 2;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
