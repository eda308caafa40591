// The first read's decode, in one piece and in windows of leaf buffers: every kind of tree the
// walk knows comes back as OpenVDB's own reader gives it, whatever the window; each byte of a tree
// is read from the file once; a tree damaged in a later window is refused.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "io/DecodeBuffer.h"
#include "io/GridDecode.h"
#include "DamageCase.h"
#include "FaultShim.h"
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

// A tree beyond a huge page is read into memory the decode maps for itself; in windows, its
// topology of over 2 MiB (a leaf every 16 voxels, one voxel on in each) into a buffer that the
// windows then reuse in part.
TEST(GridDecodeLargeTreeTest, ReadsAsOpenVDBReadsItInOnePieceAndInWindows)
{
	initializeOpenVDB();
	openvdb::FloatGrid::Ptr scatter = openvdb::FloatGrid::create();
	scatter->setName("scatter");
	for (int i = 0; i < 40000; ++i)
	{
		scatter->tree().setValue(openvdb::Coord(16 * (i % 40), 16 * ((i / 40) % 40), 16 * (i / 1600)), float(i));
	}
	TemporaryDirectory directory;
	const std::string fileName = directory.file("scatter.vdb");
	writeVDB(fileName, {scatter});
	openvdb::io::File reference(fileName);
	reference.open(false);
	const openvdb::GridBase::Ptr expected = reference.readGrid("scatter");
	const std::shared_ptr<OstrelVDB::ScannedFile> file = OstrelVDB::ScannedFile::open(fileName);
	ASSERT_GT(file->scan().grids.at(0).treeEnd - file->scan().grids.at(0).topologyPos, int64_t(4) << 20);
	for (const uint64_t windowBytes : {uint64_t(64) << 10, uint64_t(32) << 20})
	{
		SCOPED_TRACE(windowBytes);
		expectSameTree<openvdb::FloatGrid>(*OstrelVDB::decodeGrid(*file, 0, windowBytes), *expected);
	}
}

// Whether the page at that address is mapped: msync refuses unmapped memory with ENOMEM.
bool mapped(const char *at)
{
	const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
	return ::msync(reinterpret_cast<void *>(uintptr_t(at) & ~(page - 1)), page, MS_ASYNC) == 0 || errno != ENOMEM;
}

// Whether the kernel may back the mapping that holds that address with huge pages, from
// /proc/self/smaps; true when the kernel does not say.
bool hugePageEligible(const char *at)
{
	std::ifstream smaps("/proc/self/smaps");
	std::string line;
	bool inside = false;
	while (std::getline(smaps, line))
	{
		unsigned long from = 0, to = 0;
		char dash = 0;
		std::istringstream range(line);
		if (range >> std::hex >> from >> dash >> to && dash == '-')
		{
			inside = uintptr_t(at) >= from && uintptr_t(at) < to;
		}
		else if (inside && line.rfind("THPeligible:", 0) == 0)
		{
			return line.find('1') != std::string::npos;
		}
	}
	return true;
}

bool hugePagesOffered()
{
	std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
	std::string modes;
	std::getline(enabled, modes);
	return !modes.empty() && modes.find("[never]") == std::string::npos;
}

// Below a huge page from the heap, from there on a mapping of its own: bytes kept while it
// shrinks, the memory beyond a trim and after it is gone given back, a large buffer placed where
// huge pages can back it.
TEST(DecodeBufferTest, KeepsItsBytesAndGivesBackWhatItNoLongerNeeds)
{
	const uint64_t huge = uint64_t(2) << 20;
	struct Case
	{
		uint64_t bytes, smaller, trimmed;
	};
	for (const Case &row : {Case{1, 1, 1}, Case{4096, 100, 10}, Case{huge - 1, huge / 2, 1000}, Case{huge, huge - 1, huge},
	                        Case{3 * huge + 5, 2 * huge, huge + 1}, Case{5 * huge, huge, 0}})
	{
		SCOPED_TRACE(row.bytes);
		OstrelVDB::DecodeBuffer buffer(row.bytes);
		ASSERT_EQ(buffer.size(), row.bytes);
		ASSERT_GE(buffer.capacity(), row.bytes);
		for (uint64_t i = 0; i < buffer.capacity(); ++i)
		{
			buffer.data()[i] = char(i * 7);
		}
		const bool ownMapping = row.bytes >= huge;
		if (ownMapping)
		{
			EXPECT_EQ(uintptr_t(buffer.data()) % huge, 0u);
			if (hugePagesOffered())
			{
				EXPECT_TRUE(hugePageEligible(buffer.data()));
			}
		}
		char *const data = buffer.data();
		const uint64_t capacity = buffer.capacity();
		buffer.resize(row.smaller);
		EXPECT_EQ(buffer.data(), data);
		EXPECT_EQ(buffer.size(), row.smaller);

		buffer.trim(row.trimmed);
		if (row.trimmed == 0)
		{
			EXPECT_EQ(buffer.data(), nullptr);
			EXPECT_EQ(buffer.capacity(), 0u);
			EXPECT_FALSE(mapped(data));
			continue;
		}
		ASSERT_EQ(buffer.data(), data);
		EXPECT_GE(buffer.capacity(), row.trimmed);
		uint64_t changed = 0;
		for (uint64_t i = 0; i < buffer.capacity(); ++i)
		{
			changed += buffer.data()[i] != char(i * 7);
		}
		EXPECT_EQ(changed, 0u);
		if (ownMapping)
		{
			EXPECT_EQ(buffer.capacity(), (row.trimmed + huge - 1) / huge * huge);
			EXPECT_EQ(mapped(data + capacity - 1), buffer.capacity() == capacity);
		}

		buffer.resize(capacity + 1);
		ASSERT_EQ(buffer.size(), capacity + 1);
		std::memset(buffer.data(), 1, buffer.capacity());
		char *const grown = buffer.data();
		buffer.release();
		EXPECT_EQ(buffer.data(), nullptr);
		if (capacity + 1 >= huge)
		{
			EXPECT_FALSE(mapped(grown));
		}
	}
}

} // namespace
