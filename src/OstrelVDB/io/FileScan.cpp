// The scan of a file's header and grid descriptors: every length, count and offset bounded by
// the file's size before anything trusts it, and each descriptor's bytes kept for the grid
// descriptors built from them later.
#include "io/FileScan.h"
#include "io/FileRegion.h"
#include "io/MemoryStream.h"
#include "io/TreeWalk.h"

#include "OstrelVDB/FileOpenError.h"

#include <openvdb/Exceptions.h>
#include <openvdb/Grid.h>
#include <openvdb/Metadata.h>
#include <openvdb/io/Compression.h>
#include <openvdb/io/GridDescriptor.h>
#include <openvdb/math/Maps.h>
#include <openvdb/points/StreamCompression.h>
#include <openvdb/version.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <limits>
#include <string_view>

namespace OstrelVDB
{

namespace
{

// The versions whose layout the scan knows: node-mask compression (OpenVDB 2.0) onwards.
const uint32_t g_oldestFileVersion = openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION;
// Magic, version, library version, offsets flag, UUID, empty file metadata and a grid count.
const uint64_t g_smallestFileSize = 8 + 4 + 8 + 1 + 36 + 4 + 4;
// A descriptor's three empty names and three offsets.
const uint64_t g_smallestDescriptor = 3 * 4 + 3 * 8;
// A descriptor with its metadata and transform usually fits one page; a grid's topology and
// buffers are read in larger steps.
const size_t g_scanWindow = size_t(4) << 10;
const char *const g_halfFloatSuffix = "_HalfFloat";
// Far longer than any name a writer gives, short enough never to be a burden to read.
const uint64_t g_longestName = uint64_t(1) << 20;

//////////////////////////////////////////////////////////////////////////
// Metadata
//////////////////////////////////////////////////////////////////////////

// The registered kinds whose value OpenVDB reads as a fixed number of bytes, whatever the
// entry's recorded size says.
struct FixedMetadata
{
	std::string_view typeName;
	uint32_t size;
};

const FixedMetadata g_fixedMetadata[] = {
    {"bool", 1},   {"double", 8}, {"float", 4},  {"int32", 4},  {"int64", 8},  {"vec2i", 8},  {"vec2s", 8},  {"vec2d", 16},
    {"vec3i", 12}, {"vec3s", 12}, {"vec3d", 24}, {"vec4i", 16}, {"vec4s", 16}, {"vec4d", 32}, {"mat4s", 64}, {"mat4d", 128},
};

const FixedMetadata *fixedMetadata(std::string_view typeName)
{
	for (const FixedMetadata &kind : g_fixedMetadata)
	{
		if (typeName == kind.typeName)
		{
			return &kind;
		}
	}
	return nullptr;
}

// What a metadata map told about the grid.
struct MetadataFacts
{
	bool hasDelayedLoadTable = false;
	uint64_t delayedLoadPos = 0;
	uint32_t delayedLoadBytes = 0;
	uint32_t delayedLoadLeafCount = 0;
	bool hasBoxMin = false, hasBoxMax = false;
	bool boxMinAbsent = true;
	int32_t boxMin[3] = {0, 0, 0}, boxMax[3] = {0, 0, 0};
	// The "name" entry, when it is a string: the grid's name as OpenVDB gives it.
	bool nameIsString = true;
	std::string name;
	// The "class" entry, when it is a string, and the "file_voxel_count" entry, when an int64.
	std::string gridClass;
	bool hasVoxelCount = false;
	int64_t voxelCount = 0;
	// Values of delayed-load tables named "file_delayed_load", which reading drops: (pos, size).
	std::vector<std::pair<uint64_t, uint32_t>> droppedValues;
};

// The entry names the scan looks for, their lengths counted once: a file holds many entries.
const std::string_view g_boxMinName = openvdb::GridBase::META_FILE_BBOX_MIN;
const std::string_view g_boxMaxName = openvdb::GridBase::META_FILE_BBOX_MAX;
const std::string_view g_gridNameName = openvdb::GridBase::META_GRID_NAME;
const std::string_view g_delayedLoadName = openvdb::GridBase::META_FILE_DELAYED_LOAD;
const std::string_view g_gridClassName = openvdb::GridBase::META_GRID_CLASS;
const std::string_view g_voxelCountName = openvdb::GridBase::META_FILE_VOXEL_COUNT;

// MetaMap::readMeta: a count, then per entry a name, a type name, a size and the value.
void scanMetadata(Cursor &c, MetadataFacts &facts)
{
	static const std::string delayedLoadType = openvdb::io::DelayedLoadMetadata::staticTypeName();
	const uint32_t count = c.read<uint32_t>("the metadata count");
	if (uint64_t(count) * 12 > c.remaining())
	{
		c.fail("the metadata count " + std::to_string(count) + " needs more than the " + std::to_string(c.remaining()) + " bytes left");
	}
	for (uint32_t i = 0; i < count; ++i)
	{
		const std::string name = c.readString("a metadata name", g_longestName);
		const std::string typeName = c.readString("a metadata type name", g_longestName);
		const uint32_t size = c.read<uint32_t>("a metadata size");
		// Spelt out only for a message: most files hold many entries.
		const auto entry = [&] { return "metadata \"" + clipped(name) + "\" of type \"" + clipped(typeName) + "\""; };
		if (size > c.remaining())
		{
			c.fail(entry() + " (" + std::to_string(size) + " bytes at offset " + std::to_string(c.pos()) + ") runs past offset " +
			       std::to_string(c.end()));
		}
		// A later entry of a name replaces an earlier one, as OpenVDB's map does.
		if (name == g_boxMinName)
		{
			facts.boxMinAbsent = false;
			facts.hasBoxMin = false;
		}
		else if (name == g_boxMaxName)
		{
			facts.hasBoxMax = false;
		}
		else if (name == g_gridNameName)
		{
			facts.nameIsString = typeName == "string";
			if (facts.nameIsString)
			{
				const unsigned char *value = c.take(size, "a metadata value");
				facts.name.assign(reinterpret_cast<const char *>(value), size);
				continue;
			}
		}
		else if (name == g_gridClassName)
		{
			facts.gridClass.clear();
			if (typeName == "string")
			{
				const unsigned char *value = c.take(size, "a metadata value");
				facts.gridClass.assign(reinterpret_cast<const char *>(value), size);
				continue;
			}
		}
		else if (name == g_voxelCountName)
		{
			facts.hasVoxelCount = false;
			if (typeName == "int64" && size == 8)
			{
				std::memcpy(&facts.voxelCount, c.take(8, "a voxel count metadata value"), 8);
				facts.hasVoxelCount = true;
				continue;
			}
		}
		if (const FixedMetadata *fixed = fixedMetadata(typeName))
		{
			if (size != fixed->size)
			{
				c.fail(entry() + " records " + std::to_string(size) + " bytes, not " + std::to_string(fixed->size));
			}
			if (typeName == "bool")
			{
				c.readBool("a bool metadata value");
				continue;
			}
			if (typeName == "vec3i" && (name == g_boxMinName || name == g_boxMaxName))
			{
				const bool isMin = name == g_boxMinName;
				std::memcpy(isMin ? facts.boxMin : facts.boxMax, c.take(12, "a box metadata value"), 12);
				(isMin ? facts.hasBoxMin : facts.hasBoxMax) = true;
				continue;
			}
		}
		else if (typeName == delayedLoadType)
		{
			const uint64_t pos = c.pos();
			readDelayedLoadTable(c, size, nullptr);
			if (name == g_delayedLoadName)
			{
				facts.hasDelayedLoadTable = true;
				facts.delayedLoadPos = pos;
				facts.delayedLoadBytes = size;
				Cursor count(c.reader(), pos, pos + size, c.context());
				facts.delayedLoadLeafCount = size >= 4 ? count.read<uint32_t>("the delayed-load leaf count") : 0;
				facts.droppedValues.emplace_back(pos, size);
			}
			continue;
		}
		// Strings, kinds registered by others and unregistered kinds are read as the size says.
		c.skip(size, "a metadata value");
	}
}

//////////////////////////////////////////////////////////////////////////
// Transform
//////////////////////////////////////////////////////////////////////////

struct MapLayout
{
	const char *typeName;
	uint32_t size;
};

// The bytes each of OpenVDB's maps reads after its type name.
const MapLayout g_maps[] = {
    {"AffineMap", 128},          {"UnitaryMap", 128},        {"ScaleMap", 5 * 24},
    {"UniformScaleMap", 5 * 24}, {"ScaleTranslateMap", 144}, {"UniformScaleTranslateMap", 144},
    {"TranslationMap", 24},
};

// The most bytes a map type the host registered may take: maps are a few matrices.
const uint64_t g_hostMapBytes = uint64_t(64) << 10;

// A map type the host registered has a layout of its own: its own reader measures it, over a
// bounded copy of the bytes that follow, and the transform is built by that reader later.
void scanHostMap(Cursor &c, const std::string &typeName, uint32_t fileVersion)
{
	const uint64_t n = std::min(c.remaining(), g_hostMapBytes);
	const char *bytes = reinterpret_cast<const char *>(n ? c.reader().bytes(c.pos(), n, c.context()) : nullptr);
	MemoryStreamBuf buffer(bytes, bytes + n);
	std::istream is(&buffer);
	openvdb::io::setVersion(is, openvdb::VersionId(), fileVersion);
	try
	{
		openvdb::math::MapRegistry::createMap(typeName)->read(is);
	}
	catch (const std::exception &e)
	{
		c.fail("map type \"" + clipped(typeName) + "\" cannot read its bytes: " + clipped(e.what(), 200));
	}
	if (!is)
	{
		c.fail("map type \"" + clipped(typeName) + "\" reads past the " + std::to_string(n) + " bytes at offset " +
		       std::to_string(c.pos()) + " that may hold it");
	}
	c.skip(uint64_t(std::streamoff(is.tellg())), "the map");
}

void scanMap(Cursor &c, bool frustumAllowed, uint32_t fileVersion)
{
	// The longest registered name has 24 bytes; a longer one is refused before it is read.
	const std::string typeName = c.readString("the map type name", 64);
	for (const MapLayout &map : g_maps)
	{
		if (typeName == map.typeName)
		{
			c.skip(map.size, "the map");
			return;
		}
	}
	if (typeName == openvdb::math::NonlinearFrustumMap::mapType())
	{
		if (!frustumAllowed)
		{
			c.fail("a frustum map follows a frustum map");
		}
		// Box, taper and depth, then the map it applies after the frustum.
		c.skip(48 + 8 + 8, "the frustum map");
		scanMap(c, false, fileVersion);
		return;
	}
	if (openvdb::math::MapRegistry::isRegistered(typeName))
	{
		scanHostMap(c, typeName, fileVersion);
		return;
	}
	c.fail("map type \"" + clipped(typeName) + "\" is not registered");
}

// Appends the bytes from..to to the scan's descriptor bytes, but for the dropped values.
void keepDescriptorBytes(Reader &reader, const Context &context, uint64_t from, uint64_t to,
                         const std::vector<std::pair<uint64_t, uint32_t>> &dropped, std::vector<char> &bytes)
{
	const auto keep = [&](uint64_t a, uint64_t b)
	{
		if (b > a)
		{
			const unsigned char *p = reader.bytes(a, b - a, context);
			bytes.insert(bytes.end(), reinterpret_cast<const char *>(p), reinterpret_cast<const char *>(p) + (b - a));
		}
	};
	for (const auto &[pos, size] : dropped)
	{
		keep(from, pos);
		from = pos + size;
	}
	keep(from, to);
}

// Reads the compression flags, the metadata and the transform at c; leaves c at the topology.
// Keeps their bytes, less the delayed-load table's value, in bytes.
void scanGridHeader(Cursor &c, uint32_t fileVersion, GridScan &grid, std::vector<char> &bytes)
{
	grid.headerPos = int64_t(c.pos());
	grid.compression = openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK;
	if (fileVersion >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
	{
		grid.compression = c.read<uint32_t>("the compression flags");
		if (grid.compression & ~uint32_t(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK | openvdb::io::COMPRESS_BLOSC))
		{
			c.fail("compression flags " + std::to_string(grid.compression) + " are none OpenVDB writes");
		}
	}
	MetadataFacts facts;
	scanMetadata(c, facts);
	grid.hasDelayedLoadTable = facts.hasDelayedLoadTable;
	grid.delayedLoadPos = int64_t(facts.delayedLoadPos);
	grid.delayedLoadBytes = facts.delayedLoadBytes;
	grid.delayedLoadLeafCount = facts.delayedLoadLeafCount;
	grid.hasRecordedBox = facts.hasBoxMin && facts.hasBoxMax;
	std::memcpy(grid.recordedBoxMin, facts.boxMin, sizeof(facts.boxMin));
	std::memcpy(grid.recordedBoxMax, facts.boxMax, sizeof(facts.boxMax));
	grid.boxMinAbsent = facts.boxMinAbsent;
	grid.nameIsString = facts.nameIsString;
	grid.metadataName = std::move(facts.name);
	grid.gridClass = std::move(facts.gridClass);
	grid.hasRecordedVoxelCount = facts.hasVoxelCount;
	grid.recordedVoxelCount = facts.voxelCount;
	const uint64_t transformPos = c.pos();
	scanMap(c, true, fileVersion);
	grid.topologyPos = int64_t(c.pos());

	grid.descriptorOffset = bytes.size();
	for (const auto &[pos, size] : facts.droppedValues)
	{
		grid.droppedValues.emplace_back(int64_t(pos), size);
	}
	keepDescriptorBytes(c.reader(), c.context(), uint64_t(grid.headerPos), transformPos, facts.droppedValues, bytes);
	grid.transformOffset = bytes.size() - grid.descriptorOffset;
	keepDescriptorBytes(c.reader(), c.context(), transformPos, uint64_t(grid.topologyPos), {}, bytes);
	grid.descriptorLength = bytes.size() - grid.descriptorOffset;
}

// Keeps the descriptor's entry, from its start up to headerPos.
void keepEntryBytes(Reader &reader, const Context &context, GridScan &grid, uint64_t headerPos)
{
	const uint64_t length = headerPos - uint64_t(grid.descriptorPos);
	grid.entryBytes.assign(reinterpret_cast<const char *>(reader.bytes(uint64_t(grid.descriptorPos), length, context)), length);
}

bool isUuid(const unsigned char *p)
{
	for (int i = 0; i < 36; ++i)
	{
		const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? p[i] != '-' : !std::isxdigit(p[i]))
		{
			return false;
		}
	}
	return true;
}

int openForScan(const std::string &fileName)
{
	// Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; the scan refuses
	// anything but a regular file, on which the flag changes nothing, right after.
	const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
	{
		const int error = errno;
		throw FileOpenError("could not open file \"" + shownFileName(fileName) + "\": " + std::strerror(error), error, fileName);
	}
	return fd;
}

} // namespace

// Whatever the file says, a name in a message stays short and printable.
size_t FileScan::indexOfUniqueName(const std::string &uniqueName) const
{
	for (size_t i = 0; i < grids.size(); ++i)
	{
		if (grids[i].uniqueName == uniqueName)
		{
			return i;
		}
	}
	return grids.size();
}

std::vector<size_t> FileScan::readerOrder() const
{
	std::vector<size_t> order(grids.size());
	std::iota(order.begin(), order.end(), size_t(0));
	if (hasGridOffsets)
	{
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return grids[a].name < grids[b].name; });
	}
	return order;
}

FileScan scanFile(int fd, const std::string &fileName)
{
	struct stat s;
	if (::fstat(fd, &s) != 0)
	{
		const int error = errno;
		throw FileOpenError("\"" + shownFileName(fileName) + "\": is not a regular file", error, fileName);
	}
	return scanFile(fd, fileName, s);
}

FileScan scanFile(int fd, const std::string &fileName, const struct stat &s)
{
	Context context{&fileName, std::string()};
	if (!S_ISREG(s.st_mode))
	{
		// A directory carries its errno, so that callers can tell it apart.
		if (S_ISDIR(s.st_mode))
		{
			throw FileOpenError("\"" + shownFileName(fileName) + "\": is not a regular file", EISDIR, fileName);
		}
		context.fail("is not a regular file");
	}
	FileScan scan;
	scan.fileSize = static_cast<uint64_t>(s.st_size);
	if (scan.fileSize < g_smallestFileSize)
	{
		context.fail("is " + std::to_string(scan.fileSize) + " bytes long, shorter than the smallest OpenVDB file (" +
		             std::to_string(g_smallestFileSize) + " bytes)");
	}

	Reader reader(fd, scan.fileSize, g_scanWindow);
	Cursor c(reader, 0, scan.fileSize, context);
	if (c.read<int64_t>("the magic number") != openvdb::OPENVDB_MAGIC)
	{
		context.fail("is not an OpenVDB file");
	}
	scan.fileVersion = c.read<uint32_t>("the file version");
	if (scan.fileVersion < g_oldestFileVersion || scan.fileVersion > openvdb::OPENVDB_FILE_VERSION)
	{
		context.fail("file format version " + std::to_string(scan.fileVersion) + " is not one this library reads (" +
		             std::to_string(g_oldestFileVersion) + " to " + std::to_string(openvdb::OPENVDB_FILE_VERSION) + ")");
	}
	scan.libraryMajor = c.read<uint32_t>("the library version");
	scan.libraryMinor = c.read<uint32_t>("the library version");
	scan.hasGridOffsets = c.read<uint8_t>("the grid offsets flag") != 0;
	const unsigned char *uuid = c.take(36, "the file's UUID");
	if (!isUuid(uuid))
	{
		context.fail("the file's UUID is malformed");
	}
	scan.uuid.assign(reinterpret_cast<const char *>(uuid), 36);
	scan.headerBytes.assign(reinterpret_cast<const char *>(reader.bytes(0, c.pos(), context)), c.pos());
	{
		context.where = "file metadata: ";
		MetadataFacts ignored;
		const uint64_t metadataPos = c.pos();
		scanMetadata(c, ignored);
		// Kept as read, so that the object gives the file's metadata without reading again.
		const uint64_t metadataSize = c.pos() - metadataPos;
		scan.metadataBytes.assign(reinterpret_cast<const char *>(reader.bytes(metadataPos, metadataSize, context)), metadataSize);
	}
	context.where.clear();
	const int32_t count = c.read<int32_t>("the grid count");
	if (count < 0 || uint64_t(count) * g_smallestDescriptor > c.remaining())
	{
		context.fail("the grid count " + std::to_string(count) + " does not fit the " + std::to_string(c.remaining()) + " bytes left");
	}

	for (int32_t i = 0; i < count; ++i)
	{
		GridScan grid;
		context.where = "grid " + std::to_string(i) + ": ";
		grid.descriptorPos = int64_t(c.pos());
		grid.uniqueName = c.readString("the grid name", g_longestName);
		grid.name = openvdb::io::GridDescriptor::stripSuffix(grid.uniqueName);
		context.where = gridPlace(size_t(i), grid.name);
		grid.typeName = c.readString("the grid type name", 256);
		const size_t suffix = std::strlen(g_halfFloatSuffix);
		if (grid.typeName.size() > suffix && grid.typeName.compare(grid.typeName.size() - suffix, suffix, g_halfFloatSuffix) == 0)
		{
			grid.halfFloat = true;
			grid.typeName.erase(grid.typeName.size() - suffix);
		}
		if (!openvdb::GridBase::isRegistered(grid.typeName))
		{
			context.fail("grid type \"" + clipped(grid.typeName) + "\" is not registered");
		}
		grid.instanceParent = c.readString("the instance parent name", g_longestName);
		grid.gridPos = c.read<int64_t>("the grid offset");
		grid.blockPos = c.read<int64_t>("the block offset");
		grid.endPos = c.read<int64_t>("the end offset");

		const bool instance = !grid.instanceParent.empty();
		if (instance)
		{
			const size_t parent = scan.indexOfUniqueName(grid.instanceParent);
			if (parent == scan.grids.size() || !scan.grids[parent].instanceParent.empty())
			{
				context.fail("the instance's parent \"" + clipped(grid.instanceParent) + "\" is no earlier grid with a tree of its own");
			}
			if (scan.grids[parent].typeName != grid.typeName || scan.grids[parent].halfFloat != grid.halfFloat)
			{
				context.fail("the instance's type differs from its parent's");
			}
		}

		if (scan.hasGridOffsets)
		{
			const int64_t size = int64_t(scan.fileSize);
			const bool ordered = instance ? (grid.gridPos <= grid.endPos) : (grid.gridPos <= grid.blockPos && grid.blockPos <= grid.endPos);
			if (grid.gridPos != int64_t(c.pos()) || !ordered || grid.endPos > size)
			{
				context.fail("the offsets " + std::to_string(grid.gridPos) + ", " + std::to_string(grid.blockPos) + ", " +
				             std::to_string(grid.endPos) + " do not lie in order between " + std::to_string(c.pos()) + " and " +
				             std::to_string(size));
			}
			keepEntryBytes(reader, context, grid, uint64_t(grid.gridPos));
			Cursor header(reader, uint64_t(grid.gridPos), uint64_t(instance ? grid.endPos : grid.blockPos), context);
			scanGridHeader(header, scan.fileVersion, grid, scan.descriptorBytes);
			c.skip(uint64_t(grid.endPos) - c.pos(), "the grid");
		}
		else
		{
			// OpenVDB reads a streamed file whole at open: walk every tree now, each to find
			// where the next descriptor starts.
			grid.gridPos = grid.blockPos = grid.endPos = 0;
			keepEntryBytes(reader, context, grid, c.pos());
			scanGridHeader(c, scan.fileVersion, grid, scan.descriptorBytes);
			if (instance)
			{
				grid.streamedBackground = scan.grids[scan.indexOfUniqueName(grid.instanceParent)].streamedBackground;
			}
			else
			{
				const TreeKind *kind = treeKind(grid.typeName);
				if (!kind)
				{
					context.fail("a streamed grid of type \"" + clipped(grid.typeName) + "\" cannot be validated");
				}
				Reader walkReader(fd, scan.fileSize, g_walkWindow);
				Cursor tree(walkReader, c.pos(), scan.fileSize, context);
				walkTree(walkReader, tree, grid, *kind, false);
				// The buffer count, then the root's background: in the file, as the walk found.
				const unsigned char *background = walkReader.bytes(c.pos() + 4, kind->valueSize, context);
				grid.streamedBackground.assign(reinterpret_cast<const char *>(background), kind->valueSize);
				if (!buffersWalkable(*kind) && i + 1 < count)
				{
					context.fail("a streamed points grid before other grids cannot be validated");
				}
				c.skip(tree.pos() - c.pos(), "the grid");
			}
		}
		scan.grids.push_back(std::move(grid));
	}
	// OpenVDB's writer ends the file with the last grid; more bytes there mean a count or an
	// offset that lost grids.
	context.where.clear();
	if (scan.hasGridOffsets && c.pos() != scan.fileSize)
	{
		context.fail(std::to_string(scan.fileSize - c.pos()) + " bytes follow the last of " + std::to_string(count) + " grids");
	}
	// A streamed grid's tree runs up to the next descriptor.
	for (size_t i = 0; i < scan.grids.size(); ++i)
	{
		GridScan &grid = scan.grids[i];
		grid.treeEnd =
		    scan.hasGridOffsets ? grid.endPos : (i + 1 < scan.grids.size() ? scan.grids[i + 1].descriptorPos : int64_t(scan.fileSize));
	}
	return scan;
}

//////////////////////////////////////////////////////////////////////////
// ScannedFile
//////////////////////////////////////////////////////////////////////////

ScannedFile::ScannedFile(int fd, std::string fileName) : m_fd(fd), m_status(), m_fileName(std::move(fileName))
{
}

ScannedFile::~ScannedFile()
{
	::close(m_fd);
}

std::shared_ptr<ScannedFile> ScannedFile::open(const std::string &fileName)
{
	const int fd = openForScan(fileName);
	std::shared_ptr<ScannedFile> result(new ScannedFile(fd, fileName));
	if (::fstat(fd, &result->m_status) != 0)
	{
		const int error = errno;
		throw FileOpenError("could not examine file \"" + shownFileName(fileName) + "\": " + std::strerror(error), error, fileName);
	}
	result->m_scan = scanFile(fd, fileName, result->m_status);
	return result;
}

bool ScannedFile::instanceParentBox(const std::string &gridName, int32_t min[3], int32_t max[3]) const
{
	for (const GridScan &grid : m_scan.grids)
	{
		if (grid.name != gridName || grid.instanceParent.empty())
		{
			continue;
		}
		const size_t parent = m_scan.indexOfUniqueName(grid.instanceParent);
		if (parent < m_scan.grids.size() && m_scan.grids[parent].hasRecordedBox)
		{
			std::memcpy(min, m_scan.grids[parent].recordedBoxMin, 3 * sizeof(int32_t));
			std::memcpy(max, m_scan.grids[parent].recordedBoxMax, 3 * sizeof(int32_t));
			return true;
		}
	}
	return false;
}

} // namespace OstrelVDB
