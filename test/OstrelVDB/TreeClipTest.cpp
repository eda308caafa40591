// The clip of a tree in memory against OpenVDB's own clip, byte for byte, over trees with tiles at
// every level, every value type, leaves its prune folds, NaN and signed zeros, and boxes that cut
// leaves and nodes of every level, touch their faces, cover all, miss all or are inverted.

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openvdb/io/Stream.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include <tbb/task_arena.h>

#include "io/TreeClip.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;
using openvdb::Coord;
using openvdb::CoordBBox;

namespace
{

// The grid as OpenVDB's stream writer writes it without compression (every value, active or
// not, bit for bit), the header's random identifier blanked.
std::string serialised(const openvdb::GridBase::ConstPtr &grid)
{
	std::ostringstream out(std::ios::binary);
	openvdb::io::Stream stream(out);
	stream.setCompression(openvdb::io::COMPRESS_NONE);
	stream.write(openvdb::GridCPtrVec{grid});
	std::string bytes = out.str();
	// Magic, file version, library version, offsets flag: the identifier's 36 characters follow.
	const size_t uuidAt = 8 + 4 + 4 + 4 + 1;
	if (bytes.size() >= uuidAt + 36)
	{
		std::fill_n(bytes.begin() + uuidAt, 36, '\0');
	}
	return bytes;
}

// A tree with active and inactive tiles at every level, which are not the background, next to a
// block filled with tiles and the leaves at its faces, and leaves of mixed values and states.
template <typename GridT>
openvdb::GridBase::Ptr tiledTree(const typename GridT::ValueType &a, const typename GridT::ValueType &b,
                                 const typename GridT::ValueType &background)
{
	initializeOpenVDB();
	typename GridT::Ptr grid = GridT::create(background);
	auto &tree = grid->tree();
	tree.addTile(3, Coord(-4096, 0, 0), a, true);
	tree.addTile(3, Coord(0, -4096, 0), b, false);
	tree.sparseFill(CoordBBox(Coord(3, 5, 7), Coord(300, 140, 133)), a, true);
	tree.addTile(2, Coord(384, 0, 0), b, false);
	tree.addTile(2, Coord(384, 128, 0), b, true);
	tree.addTile(1, Coord(16, 200, 8), b, false);
	tree.addTile(1, Coord(24, 200, 8), background, true);
	for (int x = -20; x < 60; x += 3)
	{
		for (int y = 150; y < 190; y += 2)
		{
			tree.setValue(Coord(x, y, (x * y) % 23), a);
			tree.setValueOff(Coord(x + 1, y, 5), b);
		}
	}
	return grid;
}

struct TreeCase
{
	std::string name;
	openvdb::GridBase::Ptr grid;
};

// Boxes in index space against the trees above: inside a leaf, across the faces of leaves, lower
// and upper nodes and the root's children, ending on a face, covering all, outside, one voxel.
const std::pair<const char *, CoordBBox> g_boxes[] = {
    {"insideALeaf", CoordBBox(Coord(9, 9, 9), Coord(13, 12, 14))},
    {"acrossLeavesAndLowerNodes", CoordBBox(Coord(-9, 2, 1), Coord(131, 163, 140))},
    {"acrossRootTiles", CoordBBox(Coord(-50, -20, 20), Coord(20, 30, 30))},
    {"acrossUpperNodes", CoordBBox(Coord(4000, 10, 10), Coord(4200, 60, 60))},
    {"acrossUpperTiles", CoordBBox(Coord(300, 100, -5), Coord(450, 200, 64))},
    {"endingOnLeafFaces", CoordBBox(Coord(8, 8, 8), Coord(135, 135, 135))},
    {"aLowerNodeExactly", CoordBBox(Coord(128, 0, 0), Coord(255, 127, 127))},
    {"everything", CoordBBox(Coord(-100000), Coord(100000))},
    {"outside", CoordBBox(Coord(50000), Coord(50010))},
    {"oneVoxel", CoordBBox(Coord(20, 20, 20), Coord(20, 20, 20))},
    {"oneVoxelOfALeaf", CoordBBox(Coord(-20, 150, 0), Coord(-20, 150, 0))},
    {"inverted", CoordBBox(Coord(10, 10, 10), Coord(5, 5, 5))},
    {"invertedAlongX", CoordBBox(Coord(10, 0, 0), Coord(5, 200, 200))},
};

void expectClipsAsOpenVDB(const std::vector<TreeCase> &trees)
{
	tbb::task_arena oneThread(1);
	for (const TreeCase &tree : trees)
	{
		SCOPED_TRACE(tree.name);
		for (const auto &[boxName, box] : g_boxes)
		{
			SCOPED_TRACE(boxName);
			openvdb::GridBase::Ptr expected, actual;
			// OpenVDB's copies on one thread (its threaded tools hand trees between TBB's tasks out of
			// ThreadSanitizer's sight); our clip on as many as it takes.
			oneThread.execute(
			    [&]
			    {
				    expected = tree.grid->deepCopyGrid();
				    expected->clip(box);
				    actual = tree.grid->deepCopyGrid();
			    });
			OstrelVDB::clipGrid(*actual, box);
			EXPECT_EQ(serialised(actual), serialised(expected));
		}
	}
}

TEST(TreeClipTest, LevelSetAndFogClipAsOpenVDBClipsThem)
{
	initializeOpenVDB();
	// Built on one thread, as the copies are.
	openvdb::FloatGrid::Ptr levelSet =
	    openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(3.0f, openvdb::Vec3f(0.3f), 0.1f, 3.0f, /*threaded=*/false);
	openvdb::FloatGrid::Ptr fog = levelSet->deepCopy();
	tbb::task_arena(1).execute([&] { openvdb::tools::sdfToFogVolume(*fog); });
	expectClipsAsOpenVDB({{"levelSet", levelSet}, {"fog", fog}, {"tiledFloat", tiledTree<openvdb::FloatGrid>(1.5f, -2.0f, 0.25f)}});
}

TEST(TreeClipTest, EveryValueTypeClipsAsOpenVDBClipsIt)
{
	expectClipsAsOpenVDB({
	    {"double", tiledTree<openvdb::DoubleGrid>(2.5, -1.0, 0.125)},
	    {"int32", tiledTree<openvdb::Int32Grid>(7, -3, 1)},
	    {"int64", tiledTree<openvdb::Int64Grid>(int64_t(1) << 40, -2, 0)},
	    {"vec3i", tiledTree<openvdb::Vec3IGrid>(openvdb::Vec3i(1, 2, 3), openvdb::Vec3i(-4, 0, 0), openvdb::Vec3i(0, 0, 1))},
	    {"vec3s", tiledTree<openvdb::Vec3SGrid>(openvdb::Vec3s(1.5f, 2, 3), openvdb::Vec3s(-0.5f), openvdb::Vec3s(0.0f))},
	    {"vec3d", tiledTree<openvdb::Vec3DGrid>(openvdb::Vec3d(1.5, 2, 3), openvdb::Vec3d(0.5), openvdb::Vec3d(0.25))},
	    {"bool", tiledTree<openvdb::BoolGrid>(true, true, false)},
	    {"boolWithTrueBackground", tiledTree<openvdb::BoolGrid>(false, false, true)},
	    {"mask", tiledTree<openvdb::MaskGrid>(true, true, false)},
	    {"maskOfFalseTiles", tiledTree<openvdb::MaskGrid>(false, true, false)},
	});
}

// Leaves that hold one value in one state, as a file may hold them: OpenVDB's clip folds them
// into tiles wherever they are, a lower node of them into a tile of its upper node.
TEST(TreeClipTest, ConstantLeavesFoldAsOpenVDBFoldsThem)
{
	initializeOpenVDB();
	openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
	auto &tree = grid->tree();
	for (int x = 128; x < 256; x += 8)
	{
		for (int y = 0; y < 128; y += 8)
		{
			for (int z = 0; z < 128; z += 8)
			{
				tree.touchLeaf(Coord(x, y, z))->fill(2.0f, true);
			}
		}
	}
	const float nan = std::numeric_limits<float>::quiet_NaN();
	tree.touchLeaf(Coord(8, 8, 8))->fill(0.0f, false);
	tree.touchLeaf(Coord(16, 8, 8))->fill(-0.0f, false);
	tree.touchLeaf(Coord(24, 8, 8))->fill(3.0f, true);
	openvdb::FloatTree::LeafNodeType *nanFirst = tree.touchLeaf(Coord(32, 8, 8));
	nanFirst->fill(nan, false);
	nanFirst->setValueOff(100, 4.0f);
	tree.touchLeaf(Coord(40, 8, 8))->fill(5.0f, false);
	tree.touchLeaf(Coord(40, 8, 8))->setValueOff(511, nan);
	expectClipsAsOpenVDB({{"constantLeaves", grid}});
}

// Values whose bits differ where they compare equal, or which compare equal to nothing: the
// tiles and voxels kept and folded must be OpenVDB's, bit for bit.
TEST(TreeClipTest, NaNAndSignedZeroValuesClipAsOpenVDBClipsThem)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	expectClipsAsOpenVDB({
	    {"nanBackground", tiledTree<openvdb::FloatGrid>(1.5f, nan, nan)},
	    {"nanTiles", tiledTree<openvdb::FloatGrid>(nan, -0.0f, 0.0f)},
	    {"negativeZeroTiles", tiledTree<openvdb::FloatGrid>(-0.0f, -0.0f, 0.0f)},
	    {"negativeZeroBackground", tiledTree<openvdb::DoubleGrid>(0.0, 0.0, -0.0)},
	});
}

} // namespace
