// The grid previews of the Python module OstrelVDB, kept apart from the module's other bindings.
#pragma once

namespace OstrelVDBPython
{

/// Adds preview() to the module's VDBObject class and the module function writePreviewPng();
/// called once by the module's initialisation, after VDBObject is registered.
void registerPreview();

} // namespace OstrelVDBPython
