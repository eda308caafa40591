// The first read's decode, in one piece and in windows of leaf buffers: every kind of tree the
// walk knows comes back as OpenVDB's own reader gives it, whatever the window.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "io/GridDecode.h"
#include "OpenFiles.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;

namespace
{

// Same topology, background and every leaf's values and masks.
template <typename GridT> void expectSameTree(const openvdb::GridBase &actualBase, const openvdb::GridBase &expectedBase)
{
	const auto &actual = static_cast<const GridT &>(actualBase);
	const auto &expected = static_cast<const GridT &>(expectedBase);
	ASSERT_TRUE(actual.tree().hasSameTopology(expected.tree()));
	EXPECT_EQ(actual.tree().background(), expected.tree().background());
	EXPECT_EQ(actual.tree().leafCount(), expected.tree().leafCount());
	size_t different = 0;
	for (auto leaf = expected.tree().cbeginLeaf(); leaf; ++leaf)
	{
		const auto *other = actual.tree().probeConstLeaf(leaf->origin());
		different += !other || !(other->getValueMask() == leaf->getValueMask()) || !(*other == *leaf);
	}
	EXPECT_EQ(different, 0u);
}

class GridDecodeTest : public ::testing::TestWithParam<uint64_t>
{
  protected:
	static void SetUpTestSuite()
	{
		initializeOpenVDB();
		const openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(4.0f, openvdb::Vec3f(0.0f), 0.1f);
		sphere->setName("sphere");
		openvdb::Vec3SGrid::Ptr velocity = openvdb::Vec3SGrid::create();
		velocity->setName("velocity");
		velocity->setSaveFloatAsHalf(true);
		openvdb::BoolGrid::Ptr flags = openvdb::BoolGrid::create();
		flags->setName("flags");
		openvdb::MaskGrid::Ptr mask = openvdb::MaskGrid::create();
		mask->setName("mask");
		for (auto it = sphere->tree().cbeginValueOn(); it; ++it)
		{
			const openvdb::Coord c = it.getCoord();
			velocity->tree().setValue(c, openvdb::Vec3s(float(c.x()), float(c.y()), 0.5f));
			flags->tree().setValue(c, (c.x() + c.y()) % 2 == 0);
			mask->tree().setValueOn(c);
		}
		s_fileName = s_directory.file("decode.vdb");
		writeVDB(s_fileName, {sphere, velocity, flags, mask});
	}

	static TemporaryDirectory s_directory;
	static std::string s_fileName;
};

TemporaryDirectory GridDecodeTest::s_directory;
std::string GridDecodeTest::s_fileName;

TEST_P(GridDecodeTest, EveryKindOfTreeReadsAsOpenVDBReadsIt)
{
	openvdb::io::File reference(s_fileName);
	reference.open(false);
	const std::shared_ptr<OstrelVDB::ScannedFile> file = OstrelVDB::ScannedFile::open(s_fileName);
	ASSERT_EQ(file->scan().grids.size(), 4u);
	for (size_t i = 0; i < file->scan().grids.size(); ++i)
	{
		const std::string name = file->scan().grids[i].name;
		SCOPED_TRACE(name);
		const openvdb::GridBase::Ptr expected = reference.readGrid(name);
		const openvdb::GridBase::Ptr actual = OstrelVDB::decodeGrid(*file, i, GetParam());
		ASSERT_GT(expected->activeVoxelCount(), 0u);
		if (name == "sphere")
		{
			expectSameTree<openvdb::FloatGrid>(*actual, *expected);
		}
		else if (name == "velocity")
		{
			expectSameTree<openvdb::Vec3SGrid>(*actual, *expected);
		}
		else if (name == "flags")
		{
			expectSameTree<openvdb::BoolGrid>(*actual, *expected);
		}
		else
		{
			expectSameTree<openvdb::MaskGrid>(*actual, *expected);
		}
	}
}

// One byte: every leaf a window of its own; 64 KiB: windows of many leaves and a short last one;
// the default: every tree here in one piece.
INSTANTIATE_TEST_SUITE_P(Windows, GridDecodeTest, ::testing::Values(uint64_t(1), uint64_t(64) << 10, uint64_t(32) << 20),
                         [](const ::testing::TestParamInfo<uint64_t> &info) { return "Bytes" + std::to_string(info.param); });

} // namespace
