// ostrelvdb-inspect: opens .vdb files through the scene layer, as a host does with the OstrelVDB
// plug-in, and reports what a volume cache holds without reading its voxels (see --help).

#include <iostream>
#include <string>
#include <vector>

#include "InspectCommandLine.h"

int main(int argc, char **argv)
{
	const int status =
	    OstrelVDBInspect::runCommandLine("ostrelvdb-inspect", std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
	// Before any exit handler: a leak checker that ends the process there must not lose the report.
	std::cout.flush();
	return status;
}
