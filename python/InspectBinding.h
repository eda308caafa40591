// The inspect report in the Python module OstrelVDB, kept apart from the module's other bindings.
#pragma once

namespace OstrelVDBPython
{

/// Adds the module functions inspectFiles() and inspectCommandLine(); called once by the
/// module's initialisation.
void registerInspect();

} // namespace OstrelVDBPython
