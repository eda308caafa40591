// Loading plug-in libraries into the host process.
#pragma once

#include <string>

namespace Ostrel
{

/// Loads a shared library, resolving all its symbols now and making them global, so that its
/// static registrations run. The library stays loaded for the life of the process.
/// @throw IOException carrying the loader's error text when it cannot be loaded.
void loadLibrary(const std::string &path);

} // namespace Ostrel
