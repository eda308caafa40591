// Test helper: what a .vdb file's header holds, read from its bytes rather than through OpenVDB.
#pragma once

#include <fstream>
#include <string>

namespace OstrelVDBTest
{

/// The 36 characters of the header's UUID, after the magic number, the file version, the library
/// version and the offsets flag; empty when the file is shorter.
inline std::string headerUuid(const std::string &fileName)
{
	std::ifstream in(fileName, std::ios::binary);
	std::string uuid(36, '\0');
	in.seekg(8 + 4 + 4 + 4 + 1);
	in.read(uuid.data(), 36);
	return in ? uuid : std::string();
}

} // namespace OstrelVDBTest
