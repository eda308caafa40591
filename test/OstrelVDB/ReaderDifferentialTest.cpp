// The reader against OpenVDB's own: a small corpus written by OpenVDB (every registered value
// type, points, half floats, every compression, tiles at every level, inactive values, an empty
// grid, instances, affine, frustum and host-registered maps, a grid type the host registered),
// each grid read through VDBObject and through the ".vdb" scene and held byte-equal to what
// io::File::readGrid gives without delayed loading.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/io/GridDescriptor.h>
#include <openvdb/io/Stream.h>
#include <openvdb/math/Maps.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/PointIndexGrid.h>

#include "DamageCase.h"
#include "io/FileScan.h"
#include "io/GridDecode.h"
#include "Ostrel/CapturingMessageHandler.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"
#include "PointsTestFiles.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;

namespace
{

//////////////////////////////////////////////////////////////////////////
// Types the host registers
//////////////////////////////////////////////////////////////////////////

// A float tree of other node sizes than OpenVDB's own.
using HostTree = openvdb::tree::Tree4<float, 4, 3, 3>::Type;
using HostGrid = openvdb::Grid<HostTree>;

// An affine map that stores a weight after its matrix: a layout none of OpenVDB's maps has.
class HostMap final : public openvdb::math::MapBase
{
  public:
	using AffineMap = openvdb::math::AffineMap;
	using Vec3d = openvdb::Vec3d;
	using Mat3d = openvdb::Mat3d;

	HostMap() = default;
	HostMap(const openvdb::Mat4d &matrix, double weight) : m_affine(matrix), m_weight(weight) {}

	static MapBase::Ptr create() { return MapBase::Ptr(new HostMap()); }
	static openvdb::Name mapType() { return "OstrelTestWeightedMap"; }

	openvdb::SharedPtr<AffineMap> getAffineMap() const override { return m_affine.getAffineMap(); }
	openvdb::Name type() const override { return mapType(); }
	bool isEqual(const MapBase &other) const override
	{
		return other.type() == type() && static_cast<const HostMap &>(other).m_affine == m_affine &&
		       static_cast<const HostMap &>(other).m_weight == m_weight;
	}
	// Not linear, so that a transform keeps it rather than simplifying it to an affine map.
	bool isLinear() const override { return false; }
	bool hasUniformScale() const override { return m_affine.hasUniformScale(); }
	Vec3d applyMap(const Vec3d &in) const override { return m_affine.applyMap(in); }
	Vec3d applyInverseMap(const Vec3d &in) const override { return m_affine.applyInverseMap(in); }
	Vec3d applyIJT(const Vec3d &in) const override { return m_affine.applyIJT(in); }
	Vec3d applyIJT(const Vec3d &in, const Vec3d &at) const override { return m_affine.applyIJT(in, at); }
	Mat3d applyIJC(const Mat3d &m) const override { return m_affine.applyIJC(m); }
	Mat3d applyIJC(const Mat3d &m, const Vec3d &v, const Vec3d &at) const override { return m_affine.applyIJC(m, v, at); }
	double determinant() const override { return m_affine.determinant(); }
	double determinant(const Vec3d &at) const override { return m_affine.determinant(at); }
	Vec3d voxelSize() const override { return m_affine.voxelSize(); }
	Vec3d voxelSize(const Vec3d &at) const override { return m_affine.voxelSize(at); }
	void read(std::istream &is) override
	{
		m_affine.read(is);
		is.read(reinterpret_cast<char *>(&m_weight), sizeof(m_weight));
	}
	void write(std::ostream &os) const override
	{
		m_affine.write(os);
		os.write(reinterpret_cast<const char *>(&m_weight), sizeof(m_weight));
	}
	std::string str() const override { return m_affine.str(); }
	MapBase::Ptr copy() const override { return MapBase::Ptr(new HostMap(*this)); }
	MapBase::Ptr preRotate(double r, openvdb::math::Axis a) const override { return m_affine.preRotate(r, a); }
	MapBase::Ptr preTranslate(const Vec3d &t) const override { return m_affine.preTranslate(t); }
	MapBase::Ptr preScale(const Vec3d &v) const override { return m_affine.preScale(v); }
	MapBase::Ptr preShear(double s, openvdb::math::Axis a, openvdb::math::Axis b) const override { return m_affine.preShear(s, a, b); }
	MapBase::Ptr postRotate(double r, openvdb::math::Axis a) const override { return m_affine.postRotate(r, a); }
	MapBase::Ptr postTranslate(const Vec3d &t) const override { return m_affine.postTranslate(t); }
	MapBase::Ptr postScale(const Vec3d &v) const override { return m_affine.postScale(v); }
	MapBase::Ptr postShear(double s, openvdb::math::Axis a, openvdb::math::Axis b) const override { return m_affine.postShear(s, a, b); }
	Vec3d applyJacobian(const Vec3d &in) const override { return m_affine.applyJacobian(in); }
	Vec3d applyJacobian(const Vec3d &in, const Vec3d &at) const override { return m_affine.applyJacobian(in, at); }
	Vec3d applyInverseJacobian(const Vec3d &in) const override { return m_affine.applyInverseJacobian(in); }
	Vec3d applyInverseJacobian(const Vec3d &in, const Vec3d &at) const override { return m_affine.applyInverseJacobian(in, at); }
	Vec3d applyJT(const Vec3d &in) const override { return m_affine.applyJT(in); }
	Vec3d applyJT(const Vec3d &in, const Vec3d &at) const override { return m_affine.applyJT(in, at); }
	MapBase::Ptr inverseMap() const override { return m_affine.inverseMap(); }

  private:
	AffineMap m_affine;
	double m_weight = 0.0;
};

void registerHostTypes()
{
	initializeOpenVDB();
	if (!HostGrid::isRegistered())
	{
		HostGrid::registerGrid();
	}
	if (!openvdb::math::MapRegistry::isRegistered(HostMap::mapType()))
	{
		openvdb::math::MapRegistry::registerMap(HostMap::mapType(), HostMap::create);
	}
}

//////////////////////////////////////////////////////////////////////////
// The corpus
//////////////////////////////////////////////////////////////////////////

// The i-th of a run of values, none of them the background.
template <typename T> T valueOf(int i)
{
	if constexpr (std::is_same_v<T, bool>)
		return i % 2 == 0;
	else if constexpr (std::is_same_v<T, openvdb::ValueMask>)
		return openvdb::ValueMask();
	else if constexpr (openvdb::VecTraits<T>::IsVec)
	{
		using C = typename openvdb::VecTraits<T>::ElementType;
		return T(C(i), C(-i) / C(4), C(2 * i + 1));
	}
	else if constexpr (std::is_floating_point_v<T>)
		return T(i) * T(0.37) - T(3);
	else if constexpr (sizeof(T) == 8)
		return (T(1) << 40) + T(i);
	else
		return T(i * 7 - 100);
}

// Active voxels of many values over several leaves, inactive voxels whose values differ from the
// background, and tiles at every level, active and not.
template <typename GridT> typename GridT::Ptr valueGrid(const std::string &name, const typename GridT::ValueType &background)
{
	using T = typename GridT::ValueType;
	typename GridT::Ptr grid = GridT::create(background);
	grid->setName(name);
	auto accessor = grid->getAccessor();
	int i = 1;
	for (int x = -9; x < 20; x += 3)
	{
		for (int y = 0; y < 12; y += 2)
		{
			for (int z = -4; z < 4; ++z, ++i)
			{
				if constexpr (std::is_same_v<T, openvdb::ValueMask>)
				{
					accessor.setValueOn(openvdb::Coord(x, y, z));
				}
				else if (i % 5 == 0)
				{
					accessor.setValueOff(openvdb::Coord(x, y, z), valueOf<T>(i));
				}
				else
				{
					accessor.setValueOn(openvdb::Coord(x, y, z), valueOf<T>(i));
				}
			}
		}
	}
	const HostTree *hostTree = nullptr;
	if constexpr (std::is_same_v<GridT, HostGrid>)
	{
		hostTree = &grid->tree();
	}
	// Root tiles, upper and lower node tiles: the host tree's nodes have other sizes.
	const int upper = hostTree ? 128 * 16 : 4096, lower = hostTree ? 128 : 128, leaf = 8;
	grid->tree().addTile(3, openvdb::Coord(upper * 3, 0, 0), valueOf<T>(91), true);
	grid->tree().addTile(3, openvdb::Coord(-upper * 3, 0, 0), valueOf<T>(92), false);
	grid->tree().addTile(2, openvdb::Coord(lower * 2, 0, 0), valueOf<T>(93), true);
	grid->tree().addTile(2, openvdb::Coord(lower * 3, 0, 0), valueOf<T>(94), false);
	grid->tree().addTile(1, openvdb::Coord(leaf * 5, leaf * 5, 0), valueOf<T>(95), true);
	grid->tree().addTile(1, openvdb::Coord(leaf * 6, leaf * 5, 0), valueOf<T>(96), false);
	return grid;
}

// Positions for a point-index grid.
struct PointList
{
	using PosType = openvdb::Vec3R;
	std::vector<openvdb::Vec3R> points;
	size_t size() const { return points.size(); }
	void getPos(size_t n, openvdb::Vec3R &xyz) const { xyz = points[n]; }
};

// OpenVDB 10 cannot read back a point-index grid of several leaves (a leaf's reader leaves 8
// bytes its writer wrote, and the next leaf is read from there): the corpus holds one of one leaf.
openvdb::GridPtrVec corpusGrids(bool withPointIndex)
{
	using namespace openvdb;
	registerHostTypes();
	GridPtrVec grids = {
	    valueGrid<FloatGrid>("float", 1.5f),     valueGrid<DoubleGrid>("double", -2.0),      valueGrid<Int32Grid>("int32", 3),
	    valueGrid<Int64Grid>("int64", -4),       valueGrid<BoolGrid>("bool", true),          valueGrid<MaskGrid>("mask", false),
	    valueGrid<Vec3IGrid>("vec3i", Vec3i(1)), valueGrid<Vec3SGrid>("vec3s", Vec3s(0.5f)), valueGrid<Vec3DGrid>("vec3d", Vec3d(-1)),
	};
	// Half floats of every type that has them.
	for (const GridBase::Ptr &grid :
	     {GridBase::Ptr(valueGrid<FloatGrid>("floatHalf", 0.0f)), GridBase::Ptr(valueGrid<DoubleGrid>("doubleHalf", 1.0)),
	      GridBase::Ptr(valueGrid<Vec3SGrid>("vec3sHalf", Vec3s(0))), GridBase::Ptr(valueGrid<Vec3DGrid>("vec3dHalf", Vec3d(2)))})
	{
		grid->setSaveFloatAsHalf(true);
		grids.push_back(grid);
	}
	// A level set of many leaves, under a rotation: with a small window, it crosses many.
	FloatGrid::Ptr sphere = tools::createLevelSetSphere<FloatGrid>(2.0f, Vec3f(0.5f), 0.1f);
	sphere->setName("sphere");
	math::Mat4d rotation = math::Mat4d::identity();
	rotation.preRotate(math::X_AXIS, 0.3);
	rotation.preScale(Vec3d(0.1, 0.2, 0.1));
	sphere->setTransform(math::Transform::createLinearTransform(rotation));
	sphere->insertMeta("label", StringMetadata("a sphere"));
	sphere->insertMeta("weight", DoubleMetadata(0.1));
	grids.push_back(sphere);
	// An instance of its tree, under another transform.
	GridBase::Ptr instance = sphere->copyGrid();
	instance->setName("instance");
	instance->setTransform(math::Transform::createLinearTransform(0.5));
	grids.push_back(instance);
	Int32Grid::Ptr frustum = valueGrid<Int32Grid>("frustum", 0);
	frustum->setTransform(math::Transform::createFrustumTransform(BBoxd(Vec3d(0), Vec3d(40, 20, 10)), 0.5, 3.0, 0.25));
	grids.push_back(frustum);
	HostGrid::Ptr host = valueGrid<HostGrid>("host", 0.25f);
	host->setTransform(math::Transform::Ptr(new math::Transform(math::MapBase::Ptr(new HostMap(rotation, 2.5)))));
	grids.push_back(host);
	// More lower nodes than one thread decodes alone, over several upper nodes: decoded in parallel.
	for (const GridBase::Ptr &grid :
	     {GridBase::Ptr(valueGrid<FloatGrid>("spread", 0.5f)), GridBase::Ptr(valueGrid<Vec3SGrid>("spreadHalf", Vec3s(1)))})
	{
		grid->setSaveFloatAsHalf(grid->getName() == "spreadHalf");
		grid->apply<TypeList<FloatGrid, Vec3SGrid>>(
		    [](auto &typed)
		    {
			    using T = typename std::decay_t<decltype(typed)>::ValueType;
			    for (int i = 0; i < 90; ++i)
			    {
				    const Coord xyz(128 * (i % 9) + i % 7, 128 * (i / 9) - 640, 4096 * (i % 3) - 4096 + i);
				    typed.tree().setValueOn(xyz, valueOf<T>(i));
				    typed.tree().addTile(1, xyz.offsetBy(16), valueOf<T>(i + 1), i % 2 == 0);
			    }
		    });
		grids.push_back(grid);
	}
	FloatGrid::Ptr empty = FloatGrid::create(7.0f);
	empty->setName("empty");
	grids.push_back(empty);
	// Two grids of one name: the table keeps the last.
	grids.push_back(valueGrid<Int32Grid>("twice", 1));
	grids.push_back(valueGrid<Int32Grid>("twice", 2));
	static_cast<Int32Grid &>(*grids.back()).tree().clear();
	static_cast<Int32Grid &>(*grids.back()).tree().setValueOn(Coord(1, 2, 3), 42);
	// Points of every codec with groups and strings, of the null codec, and point indices.
	grids.push_back(makePointsGridWithAttributes("points", 400));
	grids.push_back(makePointsGrid("plainPoints", 60));
	if (withPointIndex)
	{
		PointList list;
		for (int i = 0; i < 40; ++i)
		{
			list.points.emplace_back(0.09 * i, 0.1 * (i % 7), 0.2 * (i % 5));
		}
		tools::PointIndexGrid::Ptr indices = tools::createPointIndexGrid<tools::PointIndexGrid>(list, 0.5);
		indices->setName("pointIndex");
		if (indices->tree().leafCount() != 1)
		{
			throw std::logic_error("the point-index grid must have one leaf");
		}
		grids.push_back(indices);
	}
	return grids;
}

struct CorpusFile
{
	const char *name;
	uint32_t compression;
	bool streamed;
};

const CorpusFile g_files[] = {
    {"None", openvdb::io::COMPRESS_NONE, false},
    {"NoneActiveMask", openvdb::io::COMPRESS_ACTIVE_MASK, false},
    {"Zip", openvdb::io::COMPRESS_ZIP, false},
    {"ZipActiveMask", openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK, false},
    {"Blosc", openvdb::io::COMPRESS_BLOSC, false},
    {"BloscActiveMask", openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK, false},
    {"Streamed", openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK, true},
};

void writeCorpus(const std::string &fileName, const CorpusFile &corpus)
{
	openvdb::GridPtrVec grids = corpusGrids(!corpus.streamed);
	if (corpus.streamed)
	{
		// A streamed file: one grid of each name, of the types whose layout is walked when the
		// file opens, the points grid last, as only the last can be walked then.
		openvdb::GridPtrVec streamed;
		for (const char *name : {"float", "vec3sHalf", "bool", "mask", "sphere", "instance", "frustum", "empty", "points"})
		{
			for (const openvdb::GridBase::Ptr &grid : grids)
			{
				if (grid->getName() == name)
				{
					streamed.push_back(grid);
				}
			}
		}
		std::ofstream out(fileName, std::ios::binary);
		openvdb::io::Stream stream(out);
		stream.setCompression(corpus.compression);
		stream.write(streamed);
		return;
	}
	openvdb::io::File file(fileName);
	file.setCompression(corpus.compression);
	file.write(grids);
	file.close();
}

//////////////////////////////////////////////////////////////////////////
// Comparison
//////////////////////////////////////////////////////////////////////////

// A grid's parts as OpenVDB serialises them, values in full precision (a half-float grid's
// buffers are written as floats): equal only for grids equal bit for bit.
struct Serialised
{
	std::string metadata, topology, buffers, transform;
	bool halfFloat = false;
};

Serialised serialised(const openvdb::GridBase &source)
{
	Serialised result;
	result.halfFloat = source.saveFloatAsHalf();
	const openvdb::GridBase::Ptr grid = openvdb::ConstPtrCast<openvdb::GridBase>(source.copyGrid());
	grid->setSaveFloatAsHalf(false);
	const auto part = [&](auto write)
	{
		std::ostringstream os(std::ios::binary);
		openvdb::io::StreamMetadata::Ptr meta(new openvdb::io::StreamMetadata);
		openvdb::io::setStreamMetadataPtr(os, meta, true);
		write(os);
		return os.str();
	};
	result.metadata = part([&](std::ostream &os) { grid->writeMeta(os); });
	result.topology = part([&](std::ostream &os) { grid->writeTopology(os); });
	result.buffers = part(
	    [&](std::ostream &os)
	    {
		    grid->writeTopology(os);
		    grid->writeBuffers(os);
	    });
	result.transform = part([&](std::ostream &os) { grid->transform().write(os); });
	return result;
}

// The content hash the plug-in gives the grid: an object holding it alone, changed.
Ostrel::MurmurHash contentHash(const openvdb::GridBase::ConstPtr &grid)
{
	const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject();
	object->insertGrid(openvdb::ConstPtrCast<openvdb::GridBase>(grid));
	return object->hash();
}

void expectSameGrid(const openvdb::GridBase::ConstPtr &actual, const openvdb::GridBase::ConstPtr &expected)
{
	ASSERT_TRUE(actual);
	ASSERT_TRUE(expected);
	EXPECT_EQ(actual->type(), expected->type());
	EXPECT_EQ(actual->getName(), expected->getName());
	const Serialised a = serialised(*actual), e = serialised(*expected);
	EXPECT_EQ(a.halfFloat, e.halfFloat);
	EXPECT_TRUE(a.metadata == e.metadata) << "metadata differs";
	EXPECT_TRUE(a.topology == e.topology) << "topology differs";
	EXPECT_TRUE(a.buffers == e.buffers) << "buffers differ";
	EXPECT_TRUE(a.transform == e.transform) << "transform differs";
	EXPECT_EQ(actual->baseTree().activeVoxelCount(), expected->baseTree().activeVoxelCount());
	// Every metadata entry by name, so that a difference names itself.
	for (auto entry = expected->beginMeta(); entry != expected->endMeta(); ++entry)
	{
		const openvdb::Metadata::ConstPtr other = (*actual)[entry->first];
		EXPECT_TRUE(other && other->typeName() == entry->second->typeName() && other->str() == entry->second->str())
		    << "metadata " << entry->first;
	}
	EXPECT_EQ(actual->metaCount(), expected->metaCount());
	EXPECT_EQ(contentHash(actual), contentHash(expected));
}

// What OpenVDB's own reader gives of every grid, by the unique name the table keeps: of several
// grids of one name, the last, which readGrid(name) would not give (it gives the first).
std::map<std::string, openvdb::GridBase::Ptr> referenceGrids(const std::string &fileName)
{
	const std::shared_ptr<OstrelVDB::ScannedFile> scanned = OstrelVDB::ScannedFile::open(fileName);
	std::map<std::string, std::string> lastUniqueName;
	for (const OstrelVDB::GridScan &grid : scanned->scan().grids)
	{
		lastUniqueName[grid.name] = openvdb::io::GridDescriptor::nameAsString(grid.uniqueName);
	}
	openvdb::io::File file(fileName);
	file.open(false);
	std::map<std::string, openvdb::GridBase::Ptr> grids;
	for (const auto &[name, uniqueName] : lastUniqueName)
	{
		grids[name] = file.readGrid(file.hasGrid(uniqueName) ? uniqueName : name);
	}
	return grids;
}

class ReaderDifferentialTest : public ::testing::TestWithParam<std::tuple<CorpusFile, uint64_t>>
{
  protected:
	void SetUp() override
	{
		registerHostTypes();
		m_fileName = m_directory.file("corpus.vdb");
		writeCorpus(m_fileName, std::get<0>(GetParam()));
		OstrelVDB::setDecodeWindowBytes(std::get<1>(GetParam()));
	}
	void TearDown() override { OstrelVDB::setDecodeWindowBytes(uint64_t(32) << 20); }

	TemporaryDirectory m_directory;
	std::string m_fileName;
	Ostrel::MessageHandler::Scope m_quiet{std::make_shared<Ostrel::CapturingMessageHandler>()};
};

TEST_P(ReaderDifferentialTest, EveryGridReadsAsOpenVDBReadsIt)
{
	const std::map<std::string, openvdb::GridBase::Ptr> expected = referenceGrids(m_fileName);
	ASSERT_GE(expected.size(), 8u);

	const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
	const OstrelScene::SceneInterfacePtr scene = OstrelScene::SceneInterface::create(m_fileName, OstrelScene::SceneInterface::Read);
	const OstrelVDB::ConstVDBObjectPtr sceneObject =
	    boost::dynamic_pointer_cast<const OstrelVDB::VDBObject>(scene->child(Ostrel::InternedString("vdb"))->readObject(0.0));
	ASSERT_TRUE(sceneObject);
	std::vector<std::string> names = object->gridNames();
	std::sort(names.begin(), names.end());
	std::vector<std::string> expectedNames;
	for (const auto &[name, grid] : expected)
	{
		expectedNames.push_back(name);
	}
	EXPECT_EQ(names, expectedNames);

	const OstrelVDB::VDBObjectPtr changed = new OstrelVDB::VDBObject();
	const OstrelVDB::VDBObjectPtr reference = new OstrelVDB::VDBObject();
	for (const auto &[name, grid] : expected)
	{
		SCOPED_TRACE(name);
		const openvdb::GridBase::ConstPtr read = object->findGrid(name);
		expectSameGrid(read, grid);
		expectSameGrid(sceneObject->findGrid(name), grid);
		// The hash of an object changed from its file: each grid's content, in table order.
		changed->insertGrid(openvdb::ConstPtrCast<openvdb::GridBase>(read));
		reference->insertGrid(grid);
	}
	if (changed->gridNames() == reference->gridNames())
	{
		EXPECT_EQ(changed->hash(), reference->hash());
	}
	// An object read from the file hashes its name, whatever it has read: as a copy does.
	EXPECT_EQ(object->hash(), object->copy()->hash());
	EXPECT_TRUE(object->unmodifiedFromFile());
}

// One piece for every tree; a window of a few leaves, so that the larger trees cross several.
INSTANTIATE_TEST_SUITE_P(Corpus, ReaderDifferentialTest,
                         ::testing::Combine(::testing::ValuesIn(g_files), ::testing::Values(uint64_t(32) << 20, uint64_t(4096))),
                         [](const ::testing::TestParamInfo<std::tuple<CorpusFile, uint64_t>> &info)
                         {
	                         const uint64_t window = std::get<1>(info.param);
	                         return std::string(std::get<0>(info.param).name) + (window < 1000000 ? "SmallWindow" : "OnePiece");
                         });

// Of several grids of one name, the table keeps the last, where OpenVDB's readGrid(name) gives
// the first.
TEST(ReaderDuplicateNameTest, TheLastOfOneNameRemains)
{
	registerHostTypes();
	TemporaryDirectory directory;
	const std::string fileName = directory.file("twice.vdb");
	writeCorpus(fileName, g_files[0]);
	openvdb::io::File file(fileName);
	file.open(false);
	const auto first = openvdb::gridConstPtrCast<openvdb::Int32Grid>(file.readGrid("twice"));
	const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	const auto kept = openvdb::gridConstPtrCast<openvdb::Int32Grid>(object->findGrid("twice"));
	ASSERT_TRUE(first && kept);
	EXPECT_EQ(kept->tree().getValue(openvdb::Coord(1, 2, 3)), 42);
	EXPECT_EQ(kept->activeVoxelCount(), 1u);
	EXPECT_GT(first->activeVoxelCount(), 1u);
}

// A grid type the host registered, read in windows (its own reader over the file), whose last
// leaf's bytes claim one more value than they hold: the stream ends early, and the read is
// refused rather than handed out with the value missing.
TEST(HostGridTypeTest, AStreamEndingEarlyIsRefused)
{
	TemporaryDirectory directory;
	const std::string fileName = directory.file("host.vdb");
	const ChildResult result = readInChild(
	    [&]
	    {
		    registerHostTypes();
		    HostGrid::Ptr grid = HostGrid::create(0.0f);
		    grid->setName("host");
		    grid->tree().setValueOn(openvdb::Coord(1, 1, 1), 2.0f);
		    grid->tree().setValueOn(openvdb::Coord(2, 1, 1), 3.0f);
		    {
			    openvdb::io::File file(fileName);
			    file.setCompression(openvdb::io::COMPRESS_ACTIVE_MASK);
			    file.write({grid});
		    }
		    std::ifstream in(fileName, std::ios::binary);
		    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
		    const OstrelVDB::FileScan scan = OstrelVDB::scanFile(fd, fileName);
		    ::close(fd);
		    // The one leaf's buffer: its value mask, then the mask-compression byte. One
		    // inactive value stored before the active ones moves the rest 4 bytes on.
		    const size_t metadataByte = size_t(scan.grids.at(0).blockPos) + 64;
		    ASSERT_EQ(bytes[metadataByte], 0);
		    bytes[metadataByte] = 2;
		    writeText(fileName, bytes);
		    OstrelVDB::setDecodeWindowBytes(1);
		    const OstrelVDB::ConstVDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		    object->findGrid("host");
	    },
	    30);
	expectOneRefusal(result, fileName, "the tree ends early");
}

} // namespace
