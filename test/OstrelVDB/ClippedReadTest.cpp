// A grid read clipped to a world-space box: byte for byte what OpenVDB's own clipped read gives,
// for every kind of tree, compression and box; the object's record untouched; and the bytes read
// following the box, not the grid.

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/io/Stream.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <fcntl.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "DamageCase.h"
#include "FaultShim.h"
#include "FileLayout.h"
#include "io/ClippedDecode.h"
#include "io/FileScan.h"
#include "io/PointsWalk.h"
#include "OstrelVDB/FileClosedError.h"
#include "OstrelVDB/VDBObject.h"
#include "PointsTestFiles.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;

namespace
{

// The grid as OpenVDB's stream writer writes it (metadata, transform, topology, buffers), the
// header's random identifier blanked.
std::string serialised(const openvdb::GridBase::ConstPtr &grid)
{
	std::ostringstream out(std::ios::binary);
	openvdb::io::Stream(out).write(openvdb::GridCPtrVec{grid});
	std::string bytes = out.str();
	// Magic, file version, library version, offsets flag: the identifier's 36 characters follow.
	const size_t uuidAt = 8 + 4 + 4 + 4 + 1;
	if (bytes.size() >= uuidAt + 36)
	{
		std::memset(&bytes[uuidAt], 0, 36);
	}
	return bytes;
}

// A tree with a tile at every level over leaves of values and of inactive non-background values.
template <typename GridT>
typename GridT::Ptr withTiles(const std::string &name, const typename GridT::ValueType &a, const typename GridT::ValueType &b,
                              double voxelSize)
{
	typename GridT::Ptr grid = GridT::create(b);
	grid->setName(name);
	grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
	auto &tree = grid->tree();
	tree.addTile(3, openvdb::Coord(-4096, 0, 0), a, false); // a root tile, inactive: boxes stay small
	tree.addTile(2, openvdb::Coord(128, 0, 0), a, true);    // a tile of an upper node
	tree.addTile(1, openvdb::Coord(0, 8, 0), a, false);     // an inactive tile of a lower node
	tree.addTile(1, openvdb::Coord(0, 16, 8), a, true);     // an active one
	for (int x = -20; x < 60; x += 3)
	{
		for (int y = -10; y < 30; y += 2)
		{
			tree.setValue(openvdb::Coord(x, y, (x * y) % 23), a);
			tree.setValueOff(openvdb::Coord(x + 1, y, 5), a);
		}
	}
	return grid;
}

openvdb::FloatGrid::Ptr sphere(const std::string &name, float radius, float voxelSize)
{
	openvdb::FloatGrid::Ptr grid =
	    openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(radius, openvdb::Vec3f(0.3f, -0.2f, 0.1f), voxelSize);
	grid->setName(name);
	return grid;
}

// Points whose positions are stored as half floats, with a group.
openvdb::points::PointDataGrid::Ptr halfPositionPoints(const std::string &name, int count)
{
	using namespace openvdb::points;
	std::vector<openvdb::Vec3R> positions;
	for (int i = 0; i < count; ++i)
	{
		positions.emplace_back(0.13 * (i % 97), 0.21 * (i % 89), 0.05 * i);
	}
	const openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(0.4);
	PointDataGrid::Ptr grid = createPointDataGrid<TruncateCodec, PointDataGrid>(positions, *transform);
	grid->setName(name);
	appendGroup(grid->tree(), "tagged");
	for (auto leaf = grid->tree().beginLeaf(); leaf; ++leaf)
	{
		GroupWriteHandle tagged = leaf->groupWriteHandle("tagged");
		for (openvdb::Index i = 0; i < leaf->pointCount(); i += 3)
		{
			tagged.set(i, true);
		}
	}
	return grid;
}

// A file of every kind of tree, written with one compression.
void writeCorpus(const std::string &fileName, uint32_t compression)
{
	initializeOpenVDB();
	openvdb::GridPtrVec grids;
	grids.push_back(sphere("sphere", 3.0f, 0.1f));
	openvdb::FloatGrid::Ptr halfSphere = sphere("halfSphere", 2.0f, 0.1f);
	halfSphere->setSaveFloatAsHalf(true);
	grids.push_back(halfSphere);
	grids.push_back(withTiles<openvdb::FloatGrid>("floatTiles", 1.5f, 0.25f, 0.5));
	grids.push_back(withTiles<openvdb::DoubleGrid>("doubleTiles", 2.5, -1.0, 0.5));
	openvdb::DoubleGrid::Ptr halfDouble = withTiles<openvdb::DoubleGrid>("halfDouble", 2.5, -1.0, 0.5);
	halfDouble->setSaveFloatAsHalf(true);
	grids.push_back(halfDouble);
	grids.push_back(withTiles<openvdb::Int32Grid>("int32Tiles", 7, 3, 1.0));
	grids.push_back(withTiles<openvdb::Int64Grid>("int64Tiles", int64_t(1) << 40, -2, 1.0));
	grids.push_back(withTiles<openvdb::Vec3IGrid>("vec3iTiles", openvdb::Vec3i(1, 2, 3), openvdb::Vec3i(0, 0, 1), 0.25));
	openvdb::Vec3SGrid::Ptr vec3s = withTiles<openvdb::Vec3SGrid>("vec3sTiles", openvdb::Vec3s(1.5f, 2, 3), openvdb::Vec3s(0.5f), 0.25);
	grids.push_back(vec3s);
	openvdb::Vec3SGrid::Ptr halfVec3s = withTiles<openvdb::Vec3SGrid>("halfVec3s", openvdb::Vec3s(1.5f, 2, 3), openvdb::Vec3s(0.5f), 0.25);
	halfVec3s->setSaveFloatAsHalf(true);
	grids.push_back(halfVec3s);
	// Half floats with leaves that hold no active value: such a leaf's buffer stores no chunk.
	openvdb::FloatGrid::Ptr halfEmptyLeaves = withTiles<openvdb::FloatGrid>("halfEmptyLeaves", 1.5f, 0.25f, 0.5);
	for (int x = 1000; x < 1060; x += 8)
	{
		halfEmptyLeaves->tree().setValueOff(openvdb::Coord(x, 0, 0), 3.0f);
	}
	halfEmptyLeaves->setSaveFloatAsHalf(true);
	grids.push_back(halfEmptyLeaves);
	grids.push_back(withTiles<openvdb::Vec3DGrid>("vec3dTiles", openvdb::Vec3d(1.5, 2, 3), openvdb::Vec3d(0.5), 0.25));
	grids.push_back(withTiles<openvdb::BoolGrid>("boolTiles", true, false, 1.0));
	grids.push_back(withTiles<openvdb::MaskGrid>("maskTiles", true, false, 1.0));
	grids.push_back(makePointsGridWithAttributes("points", 400, 40));
	// One leaf whose arrays outgrow a page, so that an attribute spans pages, and an empty leaf
	// of each kind: one sharing the descriptor, one without attributes.
	grids.push_back(makePointsGridWithAttributes("manyPoints", 8000, 90000, ExtraLeaf::EmptySharingTheDescriptor));
	grids.push_back(makePointsGridWithAttributes("pointsWithBareLeaf", 3000, 0, ExtraLeaf::EmptyWithoutAttributes));
	grids.push_back(halfPositionPoints("halfPoints", 5000));
	// An instance: the same tree under another transform, clipped in its own index space.
	openvdb::FloatGrid::Ptr instance = openvdb::FloatGrid::create();
	instance->setTree(static_cast<openvdb::FloatGrid &>(*grids[0]).treePtr());
	instance->setName("instance");
	instance->setTransform(openvdb::math::Transform::createLinearTransform(0.2));
	grids.push_back(instance);

	openvdb::io::File file(fileName);
	file.setCompression(compression);
	file.write(grids);
	file.close();
}

struct Compression
{
	const char *name;
	uint32_t flags;
};

const Compression g_compressions[] = {
    {"Blosc", openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK},
    {"Zip", openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK},
    {"ActiveMask", openvdb::io::COMPRESS_ACTIVE_MASK},
    {"None", openvdb::io::COMPRESS_NONE},
    {"BloscWithoutMask", openvdb::io::COMPRESS_BLOSC},
};

void PrintTo(const Compression &c, std::ostream *out)
{
	*out << c.name;
}

// The boxes, in world space, made from the grid's active index box and its transform.
std::vector<std::pair<std::string, openvdb::BBoxd>> boxesFor(const openvdb::GridBase &grid)
{
	const openvdb::CoordBBox active = grid.evalActiveVoxelBoundingBox();
	const openvdb::math::Transform &t = grid.constTransform();
	const auto world = [&](const openvdb::Vec3d &a, const openvdb::Vec3d &b)
	{ return openvdb::BBoxd(t.indexToWorld(a), t.indexToWorld(b)); };
	const openvdb::Vec3d lo = active.min().asVec3d(), hi = active.max().asVec3d();
	const openvdb::Vec3d centre = (lo + hi) * 0.5, extent = hi - lo;
	std::vector<std::pair<std::string, openvdb::BBoxd>> boxes;
	boxes.emplace_back("inside", world(centre - extent * 0.125 + openvdb::Vec3d(0.3), centre + extent * 0.125));
	// Across the boundaries of leaves, lower nodes and the root's children at the origin, with
	// corners off the voxel centres.
	boxes.emplace_back("acrossNodes", world(openvdb::Vec3d(-9.5, -4.7, -130.2), openvdb::Vec3d(12.6, 17.49, 3.51)));
	boxes.emplace_back("halfOfIt", world(lo - openvdb::Vec3d(1.0), openvdb::Vec3d(centre.x(), hi.y() + 1.0, hi.z() + 1.0)));
	boxes.emplace_back("everything", world(lo - openvdb::Vec3d(5000.0), hi + openvdb::Vec3d(5000.0)));
	boxes.emplace_back("onePoint", world(centre, centre));
	boxes.emplace_back("outside", world(hi + openvdb::Vec3d(10000.0), hi + openvdb::Vec3d(10100.0)));
	boxes.emplace_back("inverted", world(hi, lo));
	return boxes;
}

class ClippedReadTest : public ::testing::TestWithParam<Compression>
{
  protected:
	TemporaryDirectory m_directory;
};

TEST_P(ClippedReadTest, EqualsOpenVDBsClippedReadByteForByte)
{
	const std::string fileName = m_directory.file("corpus.vdb");
	writeCorpus(fileName, GetParam().flags);
	openvdb::io::File reference(fileName);
	reference.open(false);
	const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	const OstrelVDB::VDBObjectPtr inMemory = new OstrelVDB::VDBObject(fileName);
	const Ostrel::MurmurHash hashBefore = object->Ostrel::Object::hash();

	for (const std::string &name : object->gridNames())
	{
		SCOPED_TRACE(name);
		const openvdb::GridBase::Ptr whole = reference.readGrid(name);
		ASSERT_GT(whole->activeVoxelCount(), 0u);
		// A grid read already is clipped from memory.
		ASSERT_TRUE(static_cast<const OstrelVDB::VDBObject &>(*inMemory).findGrid(name));
		for (const auto &[boxName, box] : boxesFor(*whole))
		{
			SCOPED_TRACE(boxName);
			const openvdb::GridBase::Ptr expected = reference.readGrid(name, box);
			OstrelVDB::ReadStatistics statistics;
			const openvdb::GridBase::Ptr actual = object->readGrid(name, box, &statistics);
			ASSERT_TRUE(actual);
			EXPECT_EQ(serialised(actual), serialised(expected));
			EXPECT_EQ(serialised(inMemory->readGrid(name, box)), serialised(expected));
			EXPECT_EQ(statistics.wholeTreeRead, !box.isSorted());
			if (boxName == "outside")
			{
				EXPECT_EQ(statistics.leavesRead, 0u);
			}
			EXPECT_LE(statistics.leavesRead, statistics.leaves);
		}
		// The record stays as it was: a descriptor still, no voxel read.
		EXPECT_EQ(object->descriptor(name)->baseTree().leafCount(), 0u);
	}
	EXPECT_TRUE(object->unmodifiedFromFile());
	EXPECT_EQ(object->Ostrel::Object::hash(), hashBefore);
	EXPECT_FALSE(object->readGrid("absent", openvdb::BBoxd(openvdb::Vec3d(0.0), openvdb::Vec3d(1.0))));
}

INSTANTIATE_TEST_SUITE_P(Compressions, ClippedReadTest, ::testing::ValuesIn(g_compressions),
                         [](const ::testing::TestParamInfo<Compression> &info) { return std::string(info.param.name); });

// The bytes a clipped read takes from the file follow the box: one box reads as much of a small
// sphere as of one of eight times its surface, and a larger box reads more.
TEST(ClippedReadBytesTest, FollowTheBoxNotTheGrid)
{
	TemporaryDirectory directory;
	const std::string small = directory.file("small.vdb"), large = directory.file("large.vdb");
	// Both surfaces pass through the box at x = radius, flat there to within a voxel or two.
	openvdb::FloatGrid::Ptr smallSphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(8.0f, openvdb::Vec3f(-8.0f, 0, 0), 0.1f);
	smallSphere->setName("surface");
	openvdb::FloatGrid::Ptr largeSphere =
	    openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(23.0f, openvdb::Vec3f(-23.0f, 0, 0), 0.1f);
	largeSphere->setName("surface");
	writeVDB(small, {smallSphere});
	writeVDB(large, {largeSphere});

	const openvdb::BBoxd box(openvdb::Vec3d(-1.0, -1.6, -1.6), openvdb::Vec3d(1.0, 1.6, 1.6));
	const openvdb::BBoxd largerBox(openvdb::Vec3d(-1.0, -3.2, -3.2), openvdb::Vec3d(1.0, 3.2, 3.2));
	OstrelVDB::ReadStatistics fromSmall, fromLarge, largerFromLarge;
	const OstrelVDB::ConstVDBObjectPtr smallObject = new OstrelVDB::VDBObject(small);
	const OstrelVDB::ConstVDBObjectPtr largeObject = new OstrelVDB::VDBObject(large);
	smallObject->readGrid("surface", box, &fromSmall);
	largeObject->readGrid("surface", box, &fromLarge);
	largeObject->readGrid("surface", largerBox, &largerFromLarge);
	const auto buffers = [](const OstrelVDB::ReadStatistics &s) { return double(s.bytesRead - s.topologyBytes - s.tableBytes); };
	std::cout << "[clipped read] buffer bytes of the box: small sphere " << buffers(fromSmall) << " of " << fromSmall.leavesRead
	          << " leaves, large sphere " << buffers(fromLarge) << " of " << fromLarge.leavesRead << "; of the larger box "
	          << buffers(largerFromLarge) << " of " << largerFromLarge.leavesRead << std::endl;
	ASSERT_GT(fromSmall.leavesRead, 0u);
	EXPECT_FALSE(fromLarge.wholeTreeRead);
	// The same box: about the same leaves and bytes, whatever the grid's size.
	EXPECT_LT(buffers(fromLarge), 1.25 * buffers(fromSmall));
	EXPECT_GT(buffers(fromLarge), 0.8 * buffers(fromSmall));
	// A fraction of the large file: its buffers are not read.
	EXPECT_LT(buffers(fromLarge), 0.05 * double(std::filesystem::file_size(large)));
	// Four times the area of the surface: several times the bytes.
	EXPECT_GT(buffers(largerFromLarge), 3.0 * buffers(fromLarge));
	EXPECT_GT(largerFromLarge.leavesRead, 3 * fromLarge.leavesRead);
}

// Read in windows down to a leaf each, a batch of buffers decoded while the next is read and
// walked: the same grid as in one window.
TEST(ClippedReadBatchesTest, SmallWindowsGiveTheSameGrid)
{
	TemporaryDirectory directory;
	const std::string fileName = directory.file("sphere.vdb");
	writeVDB(fileName, {sphere("sphere", 3.0f, 0.1f)});
	openvdb::io::File reference(fileName);
	reference.open(false);
	const openvdb::BBoxd box(openvdb::Vec3d(-3.5, -3.5, -3.5), openvdb::Vec3d(0.2, 3.5, 3.5));
	const std::string expected = serialised(reference.readGrid("sphere", box));
	const std::shared_ptr<OstrelVDB::ScannedFile> file = OstrelVDB::ScannedFile::open(fileName);
	for (const uint64_t windowBytes : {uint64_t(1), uint64_t(3000), uint64_t(64) << 10})
	{
		SCOPED_TRACE(windowBytes);
		OstrelVDB::ReadStatistics statistics;
		EXPECT_EQ(serialised(OstrelVDB::decodeClippedGrid(*file, 0, box, &statistics, windowBytes)), expected);
		EXPECT_FALSE(statistics.wholeTreeRead);
		EXPECT_GT(statistics.leavesRead, 100u);
	}
}

// Points filling a block of leaves, one a voxel, from the leaf at firstLeaf on, with a float
// attribute of 16 values a point: a page of it holds 32 leaves' data.
openvdb::points::PointDataGrid::Ptr pointsBlock(const std::string &name, const openvdb::Coord &leaves,
                                                const openvdb::Coord &firstLeaf = openvdb::Coord(0))
{
	using namespace openvdb::points;
	initializeOpenVDB();
	std::vector<openvdb::Vec3R> positions;
	const openvdb::Coord start = firstLeaf << 3, end = start + (leaves << 3);
	for (int x = start.x(); x < end.x(); ++x)
	{
		for (int y = start.y(); y < end.y(); ++y)
		{
			for (int z = start.z(); z < end.z(); ++z)
			{
				positions.emplace_back(x + 0.1, y - 0.2, z + 0.3);
			}
		}
	}
	const openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(1.0);
	PointDataGrid::Ptr grid = createPointDataGrid<NullCodec, PointDataGrid>(positions, *transform);
	grid->setName(name);
	appendAttribute<float>(grid->tree(), "samples", 0.0f, 16);
	// Values of no pattern, which blosc cannot shrink much: a page read is about a page.
	uint32_t state = 12345;
	for (auto leaf = grid->tree().beginLeaf(); leaf; ++leaf)
	{
		AttributeWriteHandle<float> samples(leaf->attributeArray("samples"));
		for (openvdb::Index i = 0; i < leaf->pointCount(); ++i)
		{
			for (openvdb::Index k = 0; k < 16; ++k)
			{
				state = state * 1664525u + 1013904223u;
				samples.set(i, k, float(state >> 8) / float(1 << 24));
			}
		}
	}
	return grid;
}

// What a clipped read of the grid took: its statistics, and the bytes pread gave it, counted by
// the shim.
struct CountedRead
{
	OstrelVDB::ReadStatistics statistics;
	int64_t preadBytes = 0;
	openvdb::GridBase::Ptr grid;
};

CountedRead countedRead(const std::string &fileName, const std::string &name, const openvdb::BBoxd &box)
{
	const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	CountedRead read;
	faultShimArm(FAULT_SHIM_PREAD, 0, FAULT_SHIM_ERROR, 0);
	read.grid = object->readGrid(name, box, &read.statistics);
	read.preadBytes = faultShimPreadBytes();
	faultShimDisarm();
	return read;
}

// A world box holding the leaves from first to last, at their voxels' centres.
openvdb::BBoxd leafBox(const openvdb::Coord &first, const openvdb::Coord &last)
{
	return openvdb::BBoxd((first << 3).asVec3d(), ((last << 3) + openvdb::Coord(7)).asVec3d());
}

// A points grid read in a box reads its topology, the head its leaves' parts are placed from, and
// the pages holding the chosen leaves' data: about the same for a grid four times as large, and
// more for a larger box.
TEST(ClippedPointsBytesTest, FollowTheBoxNotTheGrid)
{
	TemporaryDirectory directory;
	const std::string small = directory.file("small.vdb"), large = directory.file("large.vdb");
	writeVDB(small, {pointsBlock("points", openvdb::Coord(16, 4, 4))});
	// The same block, and three times as many points in leaves of their own beyond it.
	openvdb::points::PointDataGrid::Ptr grown = pointsBlock("points", openvdb::Coord(16, 4, 4));
	openvdb::points::PointDataGrid::Ptr beyond = pointsBlock("points", openvdb::Coord(16, 4, 12), openvdb::Coord(1024, 0, 0));
	grown->tree().merge(beyond->tree());
	writeVDB(large, {grown});

	// Two by two by two leaves, then eight x-slabs of four by four.
	const openvdb::BBoxd box = leafBox(openvdb::Coord(2, 2, 1), openvdb::Coord(3, 3, 2));
	const openvdb::BBoxd largerBox = leafBox(openvdb::Coord(2, 0, 0), openvdb::Coord(9, 3, 3));
	const CountedRead fromSmall = countedRead(small, "points", box), fromLarge = countedRead(large, "points", box),
	                  largerFromLarge = countedRead(large, "points", largerBox);
	std::cout << "[clipped points read] bytes of the box: small grid " << fromSmall.statistics.bytesRead << " of "
	          << std::filesystem::file_size(small) << ", large grid " << fromLarge.statistics.bytesRead << " of "
	          << std::filesystem::file_size(large) << "; of the larger box " << largerFromLarge.statistics.bytesRead << std::endl;
	// What the statistics report is what was taken from the file, but for the checks that it is
	// unchanged, which read its header and the grid's descriptor again, the same for each.
	const int64_t checkBytes = fromSmall.preadBytes - int64_t(fromSmall.statistics.bytesRead);
	EXPECT_GT(checkBytes, 0);
	EXPECT_LT(checkBytes, 4096);
	for (const CountedRead *read : {&fromSmall, &fromLarge, &largerFromLarge})
	{
		EXPECT_FALSE(read->statistics.wholeTreeRead);
		EXPECT_EQ(read->preadBytes - checkBytes, int64_t(read->statistics.bytesRead));
		EXPECT_LE(read->statistics.topologyBytes + read->statistics.leafBufferBytes, read->statistics.bytesRead);
	}
	EXPECT_EQ(fromSmall.statistics.leavesRead, 8u);
	EXPECT_EQ(fromLarge.statistics.leavesRead, 8u);
	EXPECT_EQ(largerFromLarge.statistics.leavesRead, 8u * 4u * 4u);
	EXPECT_LT(double(fromSmall.statistics.bytesRead), 0.3 * double(std::filesystem::file_size(small)));
	EXPECT_LT(double(fromLarge.statistics.bytesRead), 1.2 * double(fromSmall.statistics.bytesRead));
	EXPECT_LT(double(fromLarge.statistics.bytesRead), 0.1 * double(std::filesystem::file_size(large)));
	EXPECT_GT(double(largerFromLarge.statistics.bytesRead), 2.0 * double(fromLarge.statistics.bytesRead));

	// Pages re-packed from the middle of an attribute's pages give OpenVDB's grid.
	openvdb::io::File reference(large);
	reference.open(false);
	EXPECT_EQ(serialised(fromLarge.grid), serialised(reference.readGrid("points", box)));
	EXPECT_EQ(serialised(largerFromLarge.grid), serialised(reference.readGrid("points", largerBox)));
}

// A damaged page is refused when a leaf in the box needs it, and never read when none does.
TEST(ClippedPointsDamageTest, RefusesAPageTheBoxNeedsAndReadsPastOneItDoesNot)
{
	TemporaryDirectory directory;
	const std::string source = directory.file("source.vdb");
	// Written and laid out in a child, so that this process starts no TBB worker before it forks
	// the reads.
	const ChildResult written = runInChild(
	    [&]
	    {
		    const openvdb::points::PointDataGrid::Ptr grid = pointsBlock("points", openvdb::Coord(16, 4, 4));
		    writeVDB(source, {grid});
		    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
		    const OstrelVDB::FileScan scan = OstrelVDB::scanFile(fd, source);
		    ::close(fd);
		    std::ifstream in(source, std::ios::binary);
		    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		    const OstrelVDB::GridScan &tree = scan.grids.at(0);
		    OstrelVDB::Reader reader(reinterpret_cast<const unsigned char *>(bytes.data()), 0, bytes.size());
		    const OstrelVDB::Context context{&source, ""};
		    OstrelVDB::Cursor c(reader, uint64_t(tree.blockPos), uint64_t(tree.treeEnd), context);
		    const size_t leaves = grid->tree().leafCount();
		    OstrelVDB::PointsBuffersWalk walk(c, leaves);
		    const uint32_t samples = uint32_t(grid->tree().cbeginLeaf()->attributeSet().find("samples"));
		    // The first leaf's page, which the last leaf does not use.
		    const OstrelVDB::PointsArray &first = walk.array(samples, 0), &last = walk.array(samples, leaves - 1);
		    const OstrelVDB::PointsPage &page = walk.pages(samples).at(first.page);
		    reportLine("layout " + std::to_string(page.begin) + " " + std::to_string(page.compressed > 0 && last.page != first.page));
		    return 0;
	    },
	    60, size_t(8) << 30);
	ASSERT_EQ(written.exitCode, 0) << written.describe();
	ASSERT_EQ(written.lines.size(), 1u);
	std::istringstream fields(written.lines[0].substr(7));
	int64_t pagePos = 0;
	bool usable = false;
	fields >> pagePos >> usable;
	ASSERT_TRUE(usable) << "the first leaf's page is not compressed, or the last leaf uses it too";

	// The page's blosc header records another compressed size.
	std::ifstream in(source, std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	bytes[size_t(pagePos + 12)] ^= 0x40;
	const std::string damaged = directory.file("damaged.vdb");
	writeText(damaged, bytes);

	// The grid's first leaf, then its last.
	const openvdb::BBoxd firstLeaf = leafBox(openvdb::Coord(0), openvdb::Coord(0));
	const openvdb::BBoxd lastLeaf = leafBox(openvdb::Coord(15, 3, 3), openvdb::Coord(15, 3, 3));
	const auto read = [&](const openvdb::BBoxd &box)
	{
		const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(damaged);
		const openvdb::GridBase::Ptr actual = object->readGrid("points", box);
		openvdb::io::File reference(source);
		reference.open(false);
		reportLine(serialised(actual) == serialised(reference.readGrid("points", box)) ? "equal" : "differs");
	};
	expectOneRefusal(readInChild([&] { read(firstLeaf); }, 60), damaged, "records");
	const ChildResult past = readInChild([&] { read(lastLeaf); }, 60);
	ASSERT_EQ(past.exitCode, 0) << past.describe();
	EXPECT_EQ(past.lines, (std::vector<std::string>{"equal", "no exception"}));
}

} // namespace

namespace
{

// After close(), a grid still to be read is refused as findGrid refuses it; a grid read before is
// clipped from memory.
TEST(ClippedReadClosedTest, RefusesWhatFindGridRefuses)
{
	TemporaryDirectory directory;
	const std::string fileName = directory.file("two.vdb");
	writeVDB(fileName, {makeBoxGrid("read", 0.5, openvdb::Coord(0), openvdb::Coord(20), 1.0f),
	                    makeBoxGrid("unread", 0.5, openvdb::Coord(0), openvdb::Coord(20), 2.0f)});
	const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	const OstrelVDB::VDBObject &constObject = *object;
	ASSERT_TRUE(constObject.findGrid("read"));
	object->close();
	const openvdb::BBoxd box(openvdb::Vec3d(0.0), openvdb::Vec3d(2.0));
	EXPECT_THROW(constObject.readGrid("unread", box), OstrelVDB::FileClosedError);
	const openvdb::GridBase::Ptr clipped = constObject.readGrid("read", box);
	ASSERT_TRUE(clipped);
	EXPECT_EQ(clipped->activeVoxelCount(), 5u * 5u * 5u);
}

} // namespace

namespace
{

// Three leaves, each with a mask of its own: one inside the box, one beside it in the same lower
// node, one in a lower node far away.
const openvdb::Coord g_insideLeaf(0, 0, 0), g_besideLeaf(8, 0, 0), g_farLeaf(512, 0, 0);
const openvdb::BBoxd g_leafBox(openvdb::Vec3d(0.0), openvdb::Vec3d(7.0));

std::string leafMaskBytes(const openvdb::Coord &origin)
{
	std::string bytes(64, '\0');
	for (size_t b = 0; b < bytes.size(); ++b)
	{
		bytes[b] = char((b * 37 + size_t(origin.x()) / 8 * 101 + 11) & 0xff);
	}
	return bytes;
}

void writeThreeLeaves(const std::string &fileName, uint32_t compression)
{
	initializeOpenVDB();
	openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
	grid->setName("leaves");
	for (const openvdb::Coord &origin : {g_insideLeaf, g_besideLeaf, g_farLeaf})
	{
		const std::string mask = leafMaskBytes(origin);
		for (openvdb::Index n = 0; n < 512; ++n)
		{
			if ((static_cast<unsigned char>(mask[n / 8]) >> (n % 8)) & 1)
			{
				grid->tree().setValueOn(origin + openvdb::FloatTree::LeafNodeType::offsetToLocalCoord(n), float(n));
			}
		}
	}
	openvdb::io::File file(fileName);
	file.setCompression(compression);
	file.write(openvdb::GridPtrVec{grid});
	file.close();
}

struct MaskDamage
{
	const char *name;
	openvdb::Coord leaf;
	uint32_t compression;
	// Refused with the message, or when null clipped as from the file undamaged.
	const char *refusal;
};

void PrintTo(const MaskDamage &damage, std::ostream *out)
{
	*out << damage.name;
}

const uint32_t g_maskedBlosc = openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK;
const MaskDamage g_maskDamages[] = {
    {"InsideTheBox", g_insideLeaf, g_maskedBlosc, "another mask than its topology"},
    {"BesideTheBox", g_besideLeaf, g_maskedBlosc, nullptr},
    {"FarFromTheBox", g_farLeaf, g_maskedBlosc, nullptr},
    {"RawInsideTheBox", g_insideLeaf, openvdb::io::COMPRESS_ACTIVE_MASK, "another mask than its topology"},
    // Raw values are placed by the masks' counts: the buffers no longer end where the file says,
    // and the whole read that follows finds the damage.
    {"RawFarFromTheBox", g_farLeaf, openvdb::io::COMPRESS_ACTIVE_MASK, "another mask than its topology"},
};

class ClippedReadMaskDamageTest : public ::testing::TestWithParam<MaskDamage>
{
  protected:
	TemporaryDirectory m_directory;
};

// A leaf's mask changed in the topology (its buffer's left as written): refused where the box
// reads that leaf; a leaf the box does not read is never looked at, as OpenVDB's clipped read
// never looks at it.
TEST_P(ClippedReadMaskDamageTest, IsRefusedWhereTheBoxReadsIt)
{
	const MaskDamage &damage = GetParam();
	const std::string original = m_directory.file("original.vdb");
	const std::string damaged = m_directory.file("damaged.vdb");
	const ChildResult result = readInChild(
	    [&]
	    {
		    writeThreeLeaves(original, damage.compression);
		    std::string bytes = readBytes(original);
		    const int64_t blockPos = LayoutReader().read(original).grids.at(0).blockPos;
		    // The mask's first copy is the topology's; the buffer's follows it.
		    const size_t at = bytes.find(leafMaskBytes(damage.leaf));
		    ASSERT_NE(at, std::string::npos);
		    ASSERT_LT(int64_t(at), blockPos);
		    ASSERT_NE(bytes.find(leafMaskBytes(damage.leaf), at + 1), std::string::npos);
		    bytes[at + 5] = char(bytes[at + 5] ^ 0x10);
		    writeBytes(damaged, bytes);

		    openvdb::io::File reference(original);
		    reference.open(false);
		    const std::string expected = serialised(reference.readGrid("leaves", g_leafBox));
		    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(damaged);
		    const openvdb::GridBase::Ptr clipped = object->readGrid("leaves", g_leafBox);
		    reportLine(clipped && serialised(clipped) == expected ? "clipped as undamaged" : "clipped otherwise");
	    },
	    60);
	if (damage.refusal)
	{
		ASSERT_EQ(result.exitCode, 0) << result.describe();
		ASSERT_EQ(result.lines.size(), 1u) << result.describe();
		EXPECT_THAT(result.lines[0], ::testing::HasSubstr(damage.refusal));
		EXPECT_THAT(result.lines[0], ::testing::HasSubstr("damaged.vdb"));
	}
	else
	{
		ASSERT_EQ(result.exitCode, 0) << result.describe();
		EXPECT_EQ(result.lines, (std::vector<std::string>{"clipped as undamaged", "no exception"})) << result.describe();
	}
}

INSTANTIATE_TEST_SUITE_P(Leaves, ClippedReadMaskDamageTest, ::testing::ValuesIn(g_maskDamages),
                         [](const ::testing::TestParamInfo<MaskDamage> &info) { return std::string(info.param.name); });

} // namespace
