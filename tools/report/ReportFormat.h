// The inspect report's two forms: text for people and one JSON document for programs, the same
// whichever front end prints them.
#pragma once

#include <ostream>
#include <string>

#include "InspectReport.h"

namespace OstrelVDBInspect
{

/// The file's report as text. A file that could not be inspected prints nothing (its error goes
/// to the front end's error stream).
void printText(const FileReport &file, std::ostream &out);

/// The reports of the files that could be inspected as text, a blank line between two.
void printText(const Report &report, std::ostream &out);

/// The report as one JSON document, {"files": [...]}, a file that could not be inspected as its
/// name and error.
Json toJson(const Report &report);

/// toJson() as printed: indented by two, bytes that are not UTF-8 replaced, a newline at the end.
std::string jsonText(const Report &report);

} // namespace OstrelVDBInspect
