// Descriptors and transforms built by OpenVDB's own readers from the scan's kept bytes.
#include "io/DescriptorBuild.h"
#include "io/MemoryStream.h"

#include <openvdb/Metadata.h>
#include <openvdb/io/DelayedLoadMetadata.h>
#include <openvdb/io/io.h>

namespace OstrelVDB
{

namespace
{

struct DescriptorStream
{
	MemoryStreamBuf buffer;
	std::istream stream;
	openvdb::io::StreamMetadata::Ptr meta;

	DescriptorStream(const FileScan &scan, const GridScan &grid)
	    : buffer(scan.descriptorBytes.data() + grid.descriptorOffset,
	             scan.descriptorBytes.data() + grid.descriptorOffset + grid.descriptorLength),
	      stream(&buffer), meta(new openvdb::io::StreamMetadata)
	{
		tagAsFile(stream, scan, meta, grid.compression);
	}
};

std::string readName(std::istream &is)
{
	return openvdb::readString(is);
}

} // namespace

openvdb::GridBase::Ptr buildDescriptor(const FileScan &scan, size_t index)
{
	return buildDescriptor(scan, index, *openvdb::GridBase::createGrid(scan.grids.at(index).typeName));
}

openvdb::GridBase::Ptr buildDescriptor(const FileScan &scan, size_t index, const openvdb::GridBase &prototype)
{
	const GridScan &grid = scan.grids.at(index);
	DescriptorStream in(scan, grid);
	std::istream &is = in.stream;

	openvdb::GridBase::Ptr result = prototype.copyGridWithNewTree();
	result->setTransform(openvdb::math::Transform::createLinearTransform());
	result->setSaveFloatAsHalf(grid.halfFloat);
	if (scan.fileVersion >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
	{
		uint32_t compression = 0;
		is.read(reinterpret_cast<char *>(&compression), sizeof(compression));
	}

	// MetaMap::readMeta, entry by entry, but for the delayed-load table: the scan kept its entry's
	// name, type and size, not its value, and OpenVDB's reader drops that entry after reading it.
	result->clearMetadata();
	uint32_t count = 0;
	is.read(reinterpret_cast<char *>(&count), sizeof(count));
	for (uint32_t i = 0; i < count; ++i)
	{
		const std::string name = readName(is);
		const std::string typeName = readName(is);
		const bool dropped = name == openvdb::GridBase::META_FILE_DELAYED_LOAD;
		if (dropped && typeName == openvdb::io::DelayedLoadMetadata::staticTypeName())
		{
			uint32_t size = 0;
			is.read(reinterpret_cast<char *>(&size), sizeof(size));
			continue;
		}
		if (openvdb::Metadata::isRegisteredType(typeName))
		{
			openvdb::Metadata::Ptr metadata = openvdb::Metadata::createMetadata(typeName);
			metadata->read(is);
			if (!dropped)
			{
				result->insertMeta(name, *metadata);
			}
		}
		else
		{
			openvdb::UnknownMetadata metadata(typeName);
			metadata.read(is);
			// As OpenVDB's reader: unknown kinds named with two underscores are temporary.
			if (!dropped && typeName.compare(0, 2, "__") != 0)
			{
				result->insertMeta(name, metadata);
			}
		}
	}
	result->readTransform(is);
	if (!is)
	{
		throw openvdb::IoError("the descriptor of grid \"" + clipped(grid.name) + "\" ends early");
	}
	if (!grid.streamedBackground.empty())
	{
		// OpenVDB gives a streamed grid's descriptor the tree's background: an empty tree of it,
		// read by the tree's own reader (one buffer, the background, no tiles, no children).
		std::string topology(4, '\0');
		topology[0] = 1;
		topology += grid.streamedBackground;
		topology.append(8, '\0');
		MemoryStreamBuf buffer(topology.data(), topology.data() + topology.size());
		std::istream tree(&buffer);
		openvdb::io::StreamMetadata::Ptr meta(new openvdb::io::StreamMetadata);
		tagAsFile(tree, scan, meta, grid.compression);
		result->readTopology(tree);
	}
	return result;
}

openvdb::math::Transform::Ptr buildTransform(const FileScan &scan, size_t index)
{
	// A transform's reader asks the stream for the file's format version only: no stream
	// metadata, which costs as much as the read itself on a small file.
	const GridScan &grid = scan.grids.at(index);
	const char *bytes = scan.descriptorBytes.data() + grid.descriptorOffset;
	MemoryStreamBuf buffer(bytes + grid.transformOffset, bytes + grid.descriptorLength);
	std::istream is(&buffer);
	openvdb::io::setVersion(is, openvdb::VersionId(scan.libraryMajor, scan.libraryMinor), scan.fileVersion);
	openvdb::math::Transform::Ptr transform(new openvdb::math::Transform);
	transform->read(is);
	return transform;
}

} // namespace OstrelVDB
