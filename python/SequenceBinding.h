// The frame sequences of the Python module OstrelVDB, kept apart from the module's other bindings.
#pragma once

namespace OstrelVDBPython
{

/// Adds the class Sequence to the module; called once by the module's initialisation, after
/// VDBObject is registered.
void registerSequence();

} // namespace OstrelVDBPython
