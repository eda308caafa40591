#include "GridHash.h"

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/stream.hpp>

#include <openvdb/io/io.h>

namespace
{

// Feeds every block the stream hands over into the hash as one append. The blocks are the
// stream buffer's chunks, and since each append finalises with its own length, the buffer
// size is part of every stored grid hash.
class MurmurHashSink
{
  public:
	using char_type = char;
	using category = boost::iostreams::sink_tag;

	explicit MurmurHashSink(Ostrel::MurmurHash &hash) : m_hash(&hash) {}

	std::streamsize write(const char *data, std::streamsize n)
	{
		m_hash->appendRaw(data, static_cast<size_t>(n), 1);
		return n;
	}

  private:
	Ostrel::MurmurHash *m_hash;
};

// Fixed rather than left to the library's default, so that hashes stay what they were.
const std::streamsize g_hashBufferSize = 4096;

} // namespace

Ostrel::MurmurHash OstrelVDB::gridHash(const openvdb::GridBase &grid)
{
	Ostrel::MurmurHash result;
	// Declared before the stream: the stream refers to it until it is closed.
	openvdb::io::StreamMetadata::Ptr streamMetadata(new openvdb::io::StreamMetadata);
	boost::iostreams::stream<MurmurHashSink> stream(MurmurHashSink(result), g_hashBufferSize);
	openvdb::io::setStreamMetadataPtr(stream, streamMetadata, true);
	grid.writeMeta(stream);
	grid.writeTopology(stream);
	grid.writeBuffers(stream);
	grid.transform().write(stream);
	stream.close();
	return result;
}
