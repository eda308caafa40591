// One view of a grid's picture (previewGridView): the same as that view of the three-view
// picture, and, framed by a box, the picture of what lies inside it alone.

#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OstrelVDB/GridPreview.h"
#include "VDBTestFiles.h"

namespace
{

using OstrelVDB::GridPreview;

/// The pixels of the picture in the columns from left, `width` wide and `height` high from the top.
std::vector<uint8_t> region(const GridPreview &p, int left, int width, int height)
{
	std::vector<uint8_t> pixels;
	for (int y = 0; y < height; ++y)
	{
		const auto row = p.rgb.begin() + (ptrdiff_t(y) * p.width + left) * 3;
		pixels.insert(pixels.end(), row, row + ptrdiff_t(width) * 3);
	}
	return pixels;
}

/// A fog volume, not a cube, so that the three views differ in size.
openvdb::FloatGrid::Ptr fogBall()
{
	OstrelVDBTest::initializeOpenVDB();
	openvdb::FloatGrid::Ptr ball = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0.0f), 0.05f);
	openvdb::tools::sdfToFogVolume(*ball);
	ball->tree().setValueOn(openvdb::Coord(60, 0, 0), 0.5f);
	return ball;
}

TEST(GridPreviewTest, EachViewIsThatViewOfTheThreeViewPicture)
{
	const openvdb::FloatGrid::Ptr ball = fogBall();
	const GridPreview all = OstrelVDB::previewGrid(*ball, 40);
	int left = 0;
	for (int axis = 0; axis < 3; ++axis)
	{
		const GridPreview view = OstrelVDB::previewGridView(*ball, axis, 40);
		ASSERT_LE(view.height, all.height);
		EXPECT_TRUE(view.rgb == region(all, left, view.width, view.height)) << "axis " << axis;
		left += view.width + 4;
	}
	EXPECT_EQ(left - 4, all.width) << "the views and the gaps between them make the picture";
}

TEST(GridPreviewTest, AFrameLeavesOutWhatLiesOutsideIt)
{
	// Tiles (a filled block), leaves of varied values, and a frame cutting through both.
	OstrelVDBTest::initializeOpenVDB();
	openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create();
	grid->fill(openvdb::CoordBBox(openvdb::Coord(-64), openvdb::Coord(63)), 0.25f, true);
	for (int i = -80; i < 80; i += 3)
	{
		grid->tree().setValueOn(openvdb::Coord(i, i / 2, -i), float(i + 100));
	}
	const openvdb::CoordBBox frames[] = {
	    openvdb::CoordBBox(openvdb::Coord(-20, -30, -10), openvdb::Coord(37, 5, 70)),
	    openvdb::CoordBBox(openvdb::Coord(-100), openvdb::Coord(100)),
	    openvdb::CoordBBox(openvdb::Coord(70, 70, 70), openvdb::Coord(90, 90, 90)),
	};
	for (const openvdb::CoordBBox &frame : frames)
	{
		openvdb::FloatGrid::Ptr inside = grid->deepCopy();
		inside->clip(frame);
		for (int axis = 0; axis < 3; ++axis)
		{
			const GridPreview framed = OstrelVDB::previewGridView(*grid, axis, 48, frame);
			const GridPreview expected = OstrelVDB::previewGridView(*inside, axis, 48, frame);
			EXPECT_EQ(framed.width, expected.width) << frame << " axis " << axis;
			EXPECT_EQ(framed.height, expected.height) << frame << " axis " << axis;
			EXPECT_TRUE(framed.rgb == expected.rgb) << frame << " axis " << axis;
		}
	}
	// Frames of one size give views of one size, whatever the grid holds.
	const openvdb::CoordBBox frame(openvdb::Coord(0), openvdb::Coord(99, 49, 9));
	const GridPreview full = OstrelVDB::previewGridView(*grid, 2, 50, frame);
	const GridPreview empty = OstrelVDB::previewGridView(*openvdb::FloatGrid::create(), 2, 50, frame);
	EXPECT_EQ(full.width, 50);
	EXPECT_EQ(full.height, 25);
	EXPECT_EQ(empty.width, full.width);
	EXPECT_EQ(empty.height, full.height);
}

TEST(GridPreviewTest, AnAxisOtherThanXYOrZIsRefused)
{
	const openvdb::FloatGrid::Ptr ball = fogBall();
	for (const int axis : {-1, 3})
	{
		EXPECT_THAT(
		    [&] { OstrelVDB::previewGridView(*ball, axis, 16); },
		    ::testing::ThrowsMessage<openvdb::ValueError>(::testing::HasSubstr("axis " + std::to_string(axis) + " is not 0, 1 or 2")));
	}
}

} // namespace
