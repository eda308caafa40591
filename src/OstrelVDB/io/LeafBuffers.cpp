// Leaf buffers decoded from bytes already read and walked, for the whole and the clipped read.
#include "io/LeafBuffers.h"

#include <openvdb/io/io.h>

namespace OstrelVDB
{

// Prepares streams from which OpenVDB's readers decode bytes held in memory as they would a
// file's. tagForGrid tags the topology's stream and fills its metadata; each LeafBufferStream
// starts from its own copy of that, and needs setBytes before its first read.
void tagForGrid(std::istream &is, const FileScan &scan, const GridScan &tree, const openvdb::GridBase &grid,
                openvdb::io::StreamMetadata::Ptr &meta)
{
	meta.reset(new openvdb::io::StreamMetadata);
	meta->setHalfFloat(grid.saveFloatAsHalf());
	tagAsFile(is, scan, meta, tree.compression);
	meta->gridMetadata() = static_cast<const openvdb::MetaMap &>(grid);
	openvdb::io::setGridClass(is, grid.getGridClass());
	openvdb::io::setGridBackgroundValuePtr(is, nullptr);
	meta->setLeaf(0);
}

void LeafBufferStream::tag(const FileScan &scan, const GridScan &tree, const openvdb::io::StreamMetadata &meta,
                           openvdb::GridClass gridClass, const void *background)
{
	m_meta.reset(new openvdb::io::StreamMetadata(meta));
	openvdb::io::setStreamMetadataPtr(m_stream, m_meta, false);
	openvdb::io::setVersion(m_stream, openvdb::VersionId(scan.libraryMajor, scan.libraryMinor), scan.fileVersion);
	openvdb::io::setDataCompression(m_stream, tree.compression);
	openvdb::io::setGridClass(m_stream, gridClass);
	openvdb::io::setGridBackgroundValuePtr(m_stream, background);
}

void LeafBufferStream::setBytes(const char *bytes, uint64_t begin, uint64_t end)
{
	// With begin 1000 and end 1600, a seek to 1200 lands on bytes + 200.
	std::unique_ptr<MemoryStreamBuf> buffer(new MemoryStreamBuf(bytes, bytes + (end - begin), std::streamoff(begin)));
	// Also clears the bad state of a stream built on a null buffer. The previous buffer is freed
	// only below, once the stream has left it.
	m_stream.rdbuf(buffer.get());
	m_buffer = std::move(buffer);
}

} // namespace OstrelVDB
