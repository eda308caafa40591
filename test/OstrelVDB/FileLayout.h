// Test helper: where the parts of a .vdb file lie, and the file's bytes read and written whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <openvdb/io/Archive.h>
#include <openvdb/io/GridDescriptor.h>
#include <openvdb/openvdb.h>

namespace OstrelVDBTest
{

struct GridLayout
{
	int64_t gridPos;  // metadata, transform and topology start here
	int64_t blockPos; // voxel buffers start here
	int64_t endPos;
};

struct FileLayout
{
	int64_t size = 0;
	int64_t headerEnd = 0; // after the header, the file metadata and the grid count
	std::vector<GridLayout> grids;
};

// The header reading is protected in OpenVDB's archive; a derived class reaches it.
class LayoutReader : public openvdb::io::Archive
{
  public:
	FileLayout read(const std::string &fileName)
	{
		FileLayout layout;
		std::ifstream in(fileName, std::ios::binary);
		readHeader(in);
		setFormatVersion(in);
		setLibraryVersion(in);
		setDataCompression(in);
		openvdb::MetaMap fileMetadata;
		fileMetadata.readMeta(in);
		const int32_t count = readGridCount(in);
		layout.headerEnd = in.tellg();
		for (int32_t i = 0; i < count; ++i)
		{
			openvdb::io::GridDescriptor descriptor;
			descriptor.read(in);
			layout.grids.push_back({descriptor.getGridPos(), descriptor.getBlockPos(), descriptor.getEndPos()});
			descriptor.seekToEnd(in);
		}
		in.seekg(0, std::ios::end);
		layout.size = in.tellg();
		return layout;
	}
};

inline std::string readBytes(const std::string &fileName)
{
	std::ifstream in(fileName, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string &fileName, const std::string &bytes)
{
	std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
	{
		throw std::runtime_error("cannot write " + fileName);
	}
}

} // namespace OstrelVDBTest
