// The first read's decode, in one piece and in windows of leaf buffers: every kind of tree the
// walk knows comes back as OpenVDB's own reader gives it, whatever the window; each byte of a tree
// is read from the file once; a tree damaged in a later window is refused.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "io/GridDecode.h"
#include "DamageCase.h"
#include "FaultShim.h"
#include "OpenFiles.h"
#include "VDBTestFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <tuple>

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

// Every byte of a tree is read from the file once, in one piece or in windows: the delayed-load
// table, the topology and each leaf buffer, counted at pread by the shim linked before the C
// library; and the tree read so is OpenVDB's.
struct ReadOnce
{
	const char *name;
	uint32_t compression;
	uint64_t windowBytes;
};

void PrintTo(const ReadOnce &once, std::ostream *out)
{
	*out << once.name;
}

class GridDecodeReadOnce : public ::testing::TestWithParam<ReadOnce>
{
};

TEST_P(GridDecodeReadOnce, EveryByteOfTheTreeIsReadOnce)
{
	const ReadOnce &once = GetParam();
	initializeOpenVDB();
	TemporaryDirectory directory;
	const std::string fileName = directory.file("once.vdb");
	openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(4.0f, openvdb::Vec3f(0.0f), 0.1f);
	sphere->setName("sphere");
	{
		openvdb::io::File out(fileName);
		out.setCompression(once.compression);
		out.write({sphere});
		out.close();
	}
	const std::shared_ptr<OstrelVDB::ScannedFile> file = OstrelVDB::ScannedFile::open(fileName);
	const OstrelVDB::GridScan &tree = file->scan().grids.at(0);
	const uint64_t treeBytes = uint64_t(tree.treeEnd - tree.topologyPos) + tree.delayedLoadBytes;
	if (once.windowBytes < treeBytes)
	{
		ASSERT_GT(uint64_t(tree.treeEnd - tree.blockPos), 3 * once.windowBytes) << "the tree fits in too few windows";
	}
	faultShimArm(FAULT_SHIM_PREAD, 0, FAULT_SHIM_ERROR, 0);
	const openvdb::GridBase::Ptr actual = OstrelVDB::decodeGrid(*file, 0, once.windowBytes);
	const int64_t bytesRead = faultShimPreadBytes();
	const int64_t calls = faultShimCalls(FAULT_SHIM_PREAD);
	faultShimDisarm();
	ASSERT_GT(calls, 0) << "the shim saw no pread: is it linked before the C library?";
	EXPECT_EQ(uint64_t(bytesRead), treeBytes) << calls << " preads";

	openvdb::io::File reference(fileName);
	reference.open(false);
	expectSameTree<openvdb::FloatGrid>(*actual, *reference.readGrid("sphere"));
}

const uint32_t g_maskedZip = openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK;
const uint32_t g_maskedBlosc = openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK;

INSTANTIATE_TEST_SUITE_P(Windows, GridDecodeReadOnce,
                         ::testing::Values(ReadOnce{"UncompressedInOnePiece", openvdb::io::COMPRESS_NONE, uint64_t(32) << 20},
                                           ReadOnce{"UncompressedLeafByLeaf", openvdb::io::COMPRESS_NONE, 1},
                                           ReadOnce{"UncompressedIn16KiB", openvdb::io::COMPRESS_NONE, uint64_t(16) << 10},
                                           ReadOnce{"ZipLeafByLeaf", g_maskedZip, 1},
                                           ReadOnce{"ZipIn16KiB", g_maskedZip, uint64_t(16) << 10},
                                           ReadOnce{"BloscIn16KiB", g_maskedBlosc, uint64_t(16) << 10}),
                         [](const ::testing::TestParamInfo<ReadOnce> &info) { return std::string(info.param.name); });

// A tree cut short or changed after its file was opened, read in windows: the walk, which reads
// each byte once and keeps it for the decode, refuses it in the first window or a later one.
struct LateDamage
{
	const char *name;
	// Where in the leaf buffers, as a fraction of them, the file is cut or a leaf's mask changed.
	double at;
	bool cut;
	const char *message;
};

void PrintTo(const LateDamage &damage, std::ostream *out)
{
	*out << damage.name;
}

class GridDecodeLateDamage : public ::testing::TestWithParam<std::tuple<LateDamage, uint64_t>>
{
};

TEST_P(GridDecodeLateDamage, IsRefusedInTheWindowThatHoldsIt)
{
	const auto &[damage, windowBytes] = GetParam();
	TemporaryDirectory directory;
	const std::string fileName = directory.file("late.vdb");
	const ChildResult result = readInChild(
	    [&, damage = damage, windowBytes = windowBytes]
	    {
		    initializeOpenVDB();
		    writeVDB(fileName, {openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(4.0f, openvdb::Vec3f(0.0f), 0.1f)});
		    const std::shared_ptr<OstrelVDB::ScannedFile> file = OstrelVDB::ScannedFile::open(fileName);
		    const OstrelVDB::GridScan &tree = file->scan().grids.at(0);
		    const int64_t pos = tree.blockPos + int64_t(damage.at * double(tree.treeEnd - tree.blockPos));
		    if (damage.cut)
		    {
			    ASSERT_EQ(::truncate(fileName.c_str(), off_t(pos)), 0);
		    }
		    else
		    {
			    // The first leaf buffer opens with its mask, which the topology holds too.
			    const int fd = ::open(fileName.c_str(), O_RDWR);
			    ASSERT_GE(fd, 0);
			    unsigned char mask[8];
			    ASSERT_EQ(::pread(fd, mask, sizeof(mask), off_t(pos)), ssize_t(sizeof(mask)));
			    for (unsigned char &byte : mask)
			    {
				    byte ^= 0x5a;
			    }
			    ASSERT_EQ(::pwrite(fd, mask, sizeof(mask), off_t(pos)), ssize_t(sizeof(mask)));
			    ::close(fd);
		    }
		    ASSERT_GT(tree.treeEnd - tree.blockPos, int64_t(3 * windowBytes)) << "the tree fits in too few windows";
		    OstrelVDB::decodeGrid(*file, 0, windowBytes);
	    },
	    60);
	expectOneRefusal(result, fileName, damage.message);
}

INSTANTIATE_TEST_SUITE_P(Windows, GridDecodeLateDamage,
                         ::testing::Combine(::testing::Values(LateDamage{"CutInTheFirstWindow", 0.001, true,
                                                                         "shorter than when it was opened"},
                                                              LateDamage{"CutInALaterWindow", 0.8, true, "shorter than when it was opened"},
                                                              LateDamage{"FirstLeafChanged", 0.0, false, "another mask than its topology"}),
                                            ::testing::Values(uint64_t(1), uint64_t(16) << 10)),
                         [](const ::testing::TestParamInfo<std::tuple<LateDamage, uint64_t>> &info)
                         { return std::string(std::get<0>(info.param).name) + "Bytes" + std::to_string(std::get<1>(info.param)); });

} // namespace
