// The inspect command line: its options, its help, and a whole run of it (the report of the
// files named, or of a sample, printed, with its exit status), for every front end that offers it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "InspectReport.h"

namespace OstrelVDBInspect
{

/// What a command line asks for.
struct CommandLine
{
	ReportOptions report;
	/// Print one JSON document instead of text.
	bool json = false;
	/// Print the help and nothing else.
	bool help = false;
	/// The files to inspect; none asks for the sample.
	std::vector<std::string> files;
};

/// The command line's arguments (without the program's name) read as the help describes them.
/// @throw Ostrel::InvalidArgumentException saying what is wrong with them, for the front end to
/// print after its name.
CommandLine parseCommandLine(const std::vector<std::string> &arguments);

/// The help, its usage line naming the program as given.
std::string usage(const std::string &program);

/// Runs the command line as the program of that name: the report or the help on out, each
/// problem on err as one line starting with the program's name as it is met. Returns the exit
/// status: 0 when every file (and with --load or --preview every grid, and its picture) could
/// be read or written, 1 otherwise, 2 for a bad command line.
int runCommandLine(const std::string &program, const std::vector<std::string> &arguments, std::ostream &out, std::ostream &err);

} // namespace OstrelVDBInspect
