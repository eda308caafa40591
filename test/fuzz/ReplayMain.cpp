// Runs the fuzz target on each file named on the command line, each in a forked child, and says
// how each ended and, for a crash or a hang, whose code it was in. Exits with 1 when a crash or a
// hang is in our code (or cannot be placed), with 0 when every one is OpenVDB's or there is none.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ChildProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
	int status = 0;
	for (int i = 1; i < argc; ++i)
	{
		std::ifstream in(argv[i], std::ios::binary);
		const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		const OstrelVDBTest::ChildResult result = OstrelVDBTest::runInChild(
		    [&] { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()); }, 60, size_t(4) << 30);
		std::printf("%s: %s\n", argv[i], result.describe().c_str());
		if ((result.crashed || result.timedOut || result.exitCode != 0) && result.owner != "openvdb")
		{
			status = 1;
		}
	}
	return status;
}
