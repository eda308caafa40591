#include "Ostrel/LoadLibrary.h"

#include <dlfcn.h>

#include "Ostrel/Exception.h"

void Ostrel::loadLibrary(const std::string &path)
{
	// The handle is deliberately never closed: the library's registrations and the objects
	// it creates must stay valid for the life of the process.
	if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL))
	{
		const char *error = dlerror();
		throw IOException("Ostrel::loadLibrary - cannot load \"" + path + "\": " + (error ? error : "unknown error"));
	}
}
