// Tests of frame sequences: which names are frames, the index against each frame's own object,
// holds of times outside the range and in gaps, refresh() after changes, the animated scene, and
// what the index holds open.
#include "OstrelVDB/VDBSequence.h"

#include "ChildProcess.h"
#include "OpenFiles.h"
#include "VDBTestFiles.h"

#include "OstrelVDB/FileOpenError.h"

#include "Ostrel/Exception.h"
#include "OstrelScene/SceneInterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>

using namespace OstrelVDB;
using namespace OstrelVDBTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace
{

// A tiny frame: one fog box whose size and place follow the frame, so that bounds differ.
void writeFrame(const std::string &fileName, int frame)
{
	openvdb::FloatGrid::Ptr density =
	    makeBoxGrid("density", 0.5, openvdb::Coord(frame, 0, 0), openvdb::Coord(frame + 2, 3, 4 + (frame & 3)), 1.0f);
	density->setGridClass(openvdb::GRID_FOG_VOLUME);
	openvdb::Vec3SGrid::Ptr velocity =
	    makeBoxGrid<openvdb::Vec3SGrid>("v", 1.0, openvdb::Coord(0), openvdb::Coord(1), openvdb::Vec3s(1, 0, 0));
	writeVDB(fileName, {density, velocity});
}

// Copies of one tiny file under the names of many frames: writing each would take longer than
// the test.
void copyFrames(const TemporaryDirectory &directory, const std::string &prefix, int first, int count)
{
	const std::string source = directory.file("source.bin");
	writeFrame(source, 1);
	char name[64];
	for (int frame = first; frame < first + count; ++frame)
	{
		std::snprintf(name, sizeof(name), "%s.%04d.vdb", prefix.c_str(), frame);
		std::filesystem::copy_file(source, directory.file(name));
	}
}

std::vector<int> framesOf(const VDBSequence &sequence)
{
	return sequence.frames();
}

// Waits for the clock tick to pass the folder's last change: a sequence then trusts the listing it
// makes, and a refresh() that finds the folder as it was looks only at the frames' files.
void settleFolder(const std::filesystem::path &folder)
{
	struct stat status;
	::stat(folder.c_str(), &status);
	const auto nanoseconds = [](const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
	const int64_t changed = std::max(nanoseconds(status.st_mtim), nanoseconds(status.st_ctim));
	timespec now;
	while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && nanoseconds(now) <= changed)
	{
		std::this_thread::yield();
	}
}

// The case in the child ended by itself, with 0, and reported nothing wrong.
void expectPassed(const ChildResult &result)
{
	ASSERT_FALSE(result.crashed || result.timedOut) << result.describe();
	EXPECT_EQ(result.exitCode, 0) << result.describe();
	for (const std::string &line : result.lines)
	{
		ADD_FAILURE() << line;
	}
}

} // namespace

// Which names of a folder a pattern takes as frames, and as which frames.
TEST(VDBSequenceTest, PatternsFindTheFramesTheyWrite)
{
	struct Case
	{
		const char *pattern;
		std::vector<std::string> files;
		std::vector<int> frames;
	};
	const Case cases[] = {
	    {"smoke.#.vdb", {"smoke.1.vdb", "smoke.9.vdb", "smoke.10.vdb", "smoke.01.vdb"}, {1, 9, 10}},
	    {"smoke.##.vdb", {"smoke.01.vdb", "smoke.99.vdb", "smoke.100.vdb", "smoke.1.vdb"}, {1, 99, 100}},
	    {"smoke.####.vdb", {"smoke.1001.vdb", "smoke.0002.vdb", "smoke.10000.vdb", "smoke.002.vdb", "smoke.01001.vdb"}, {2, 1001, 10000}},
	    {"smoke.#####.vdb", {"smoke.00042.vdb", "smoke.0042.vdb", "smoke.123456.vdb"}, {42, 123456}},
	    // A number written with fewer or more digits than the pattern writes is no frame.
	    {"smoke.####.vdb", {"smoke.42.vdb", "smoke.00042.vdb", "smoke.0007.vdb", "smoke.-7.vdb", "smoke.+0008.vdb"}, {7}},
	    {"smoke.%04d.vdb", {"smoke.0007.vdb", "smoke.7.vdb"}, {7}},
	    {"smoke.%d.vdb", {"smoke.7.vdb", "smoke.0007.vdb"}, {7}},
	    {"smoke.$F4.vdb", {"smoke.0007.vdb", "smoke.7.vdb"}, {7}},
	    {"smoke.$F.vdb", {"smoke.7.vdb", "smoke.12.vdb"}, {7, 12}},
	    // Negative frames: the sign, then the padded digits.
	    {"smoke.####.vdb", {"smoke.-0012.vdb", "smoke.-012.vdb", "smoke.0000.vdb", "smoke.0003.vdb"}, {-12, 0, 3}},
	    // Unrelated files beside the frames.
	    {"smoke.####.vdb",
	     {"smoke.0001.vdb", "smoke.0002.vdb.bak", "smoke.0003.vdb~", "smoke.v1.vdb", "fire.0004.vdb", "smoke.0005.vdbx", "smoke..vdb",
	      "smoke.00a6.vdb", "xsmoke.0007.vdb", "smoke.99999999999.vdb"},
	     {1}},
	    // One frame's name stands for its sequence, its digits giving the padding.
	    {"smoke.1001.vdb", {"smoke.1001.vdb", "smoke.1002.vdb", "smoke.999.vdb", "smoke.0999.vdb"}, {999, 1001, 1002}},
	    {"cache_v2_042.vdb", {"cache_v2_041.vdb", "cache_v2_042.vdb", "cache_v3_042.vdb"}, {41, 42}},
	    {"smoke.-5.vdb", {"smoke.-5.vdb", "smoke.3.vdb"}, {-5, 3}},
	};
	for (const Case &c : cases)
	{
		TemporaryDirectory directory;
		for (const std::string &file : c.files)
		{
			writeText(directory.file(file), "not a volume");
		}
		const VDBSequence sequence(directory.file(c.pattern));
		EXPECT_THAT(framesOf(sequence), ElementsAreArray(c.frames)) << c.pattern;
	}
}

TEST(VDBSequenceTest, ANameWithoutAFrameOrAFolderThatCannotBeListedIsRefused)
{
	TemporaryDirectory directory;
	EXPECT_THAT([&] { VDBSequence sequence(directory.file("smoke.vdb")); },
	            ::testing::ThrowsMessage<Ostrel::InvalidArgumentException>(HasSubstr("names no frame")));
	try
	{
		VDBSequence sequence(directory.file("absent/smoke.####.vdb"));
		ADD_FAILURE() << "an absent folder was listed";
	}
	catch (const FileOpenError &error)
	{
		EXPECT_EQ(error.errorNumber(), ENOENT);
	}
	// A folder with no frame yet is an empty sequence.
	const VDBSequence empty(directory.file("smoke.####.vdb"));
	EXPECT_TRUE(empty.empty());
	EXPECT_EQ(empty.bound(), Imath::Box3f());
	EXPECT_FALSE(empty.frameAtTime(0.0));
}

// The index answers as each frame's own object does, without opening it.
TEST(VDBSequenceTest, TheIndexAgreesWithEachFramesObject)
{
	TemporaryDirectory directory;
	for (const int frame : {3, 4, 6, 9})
	{
		writeFrame(directory.file("smoke." + std::to_string(frame) + ".vdb"), frame);
	}
	writeText(directory.file("smoke.7.vdb"), "damaged");
	const VDBSequence sequence(directory.file("smoke.#.vdb"));

	EXPECT_THAT(sequence.frames(), ElementsAre(3, 4, 6, 7, 9));
	EXPECT_EQ(sequence.firstFrame(), 3);
	EXPECT_EQ(sequence.lastFrame(), 9);
	EXPECT_THAT(sequence.missingFrames(), ElementsAre(5, 8));
	const std::map<int, std::string> failed = sequence.failedFrames();
	ASSERT_EQ(failed.size(), 1u);
	EXPECT_THAT(failed.at(7), HasSubstr("smoke.7.vdb"));
	EXPECT_THROW(sequence.bound(7), openvdb::IoError);
	EXPECT_THROW(sequence.object(7), openvdb::IoError);
	EXPECT_THROW(sequence.object(5), Ostrel::InvalidArgumentException);
	EXPECT_EQ(sequence.frame(5), nullptr);

	Imath::Box3f all;
	for (const int number : {3, 4, 6, 9})
	{
		const VDBSequence::Frame *frame = sequence.frame(number);
		ASSERT_NE(frame, nullptr);
		const VDBObjectPtr object = sequence.object(number);
		EXPECT_EQ(frame->fileName, object->fileName());
		EXPECT_EQ(frame->uuid, object->fileUuid());
		EXPECT_EQ(frame->size, std::filesystem::file_size(frame->fileName));
		EXPECT_EQ(sequence.bound(number), object->bound()) << number;
		EXPECT_EQ(sequence.hash(number), object->hash()) << number;
		all.extendBy(object->bound());

		ASSERT_EQ(frame->grids.size(), 2u);
		const VDBSequence::Grid &density = frame->grids[0];
		EXPECT_EQ(density.name, "density");
		EXPECT_EQ(density.type, openvdb::FloatGrid::gridType());
		EXPECT_EQ(density.gridClass, "fog volume");
		EXPECT_EQ(density.voxelSize, openvdb::Vec3d(0.5));
		EXPECT_TRUE(density.hasRecordedBox);
		EXPECT_EQ(density.recordedBoxMin, openvdb::Vec3i(number, 0, 0));
		EXPECT_EQ(density.recordedBoxMax, openvdb::Vec3i(number + 2, 3, 4 + (number & 3)));
		ASSERT_TRUE(density.hasActiveVoxelCount);
		EXPECT_EQ(density.activeVoxelCount, int64_t(object->findGrid("density")->activeVoxelCount()));
		EXPECT_EQ(frame->grids[1].name, "v");
		EXPECT_EQ(frame->grids[1].type, openvdb::Vec3SGrid::gridType());

		const openvdb::GridBase::Ptr descriptor = sequence.descriptor(number, "density");
		ASSERT_TRUE(descriptor);
		EXPECT_EQ(descriptor->getGridClass(), openvdb::GRID_FOG_VOLUME);
		EXPECT_FALSE(sequence.descriptor(number, "absent"));
	}
	EXPECT_EQ(sequence.bound(), all);
	// Two frames hash apart, as their objects do.
	EXPECT_NE(sequence.hash(3), sequence.hash(4));
}

// Frames whose transforms differ from the last frame's (on a worker that scans several in a row)
// each get their own voxel size and bound.
TEST(VDBSequenceTest, EachFrameIsBoundByItsOwnTransform)
{
	TemporaryDirectory directory;
	const double voxelSizes[] = {0.5, 0.25, 0.25, 2.0};
	const int frames = 64;
	for (int frame = 0; frame < frames; ++frame)
	{
		writeVDB(directory.file("t." + std::to_string(frame) + ".vdb"),
		         {makeBoxGrid("density", voxelSizes[frame % 4], openvdb::Coord(0), openvdb::Coord(3), 1.0f)});
	}
	const VDBSequence sequence(directory.file("t.#.vdb"));
	for (int frame = 0; frame < frames; ++frame)
	{
		EXPECT_EQ(sequence.frame(frame)->grids.at(0).voxelSize, openvdb::Vec3d(voxelSizes[frame % 4])) << frame;
		EXPECT_EQ(sequence.bound(frame), sequence.object(frame)->bound()) << frame;
	}
}

// A file written without statistics has no bound to give unread, as its object says.
TEST(VDBSequenceTest, AFrameWithoutRecordedBoundsThrowsAsItsObjectDoes)
{
	TemporaryDirectory directory;
	writeFrame(directory.file("smoke.1.vdb"), 1);
	writeVDB(directory.file("smoke.2.vdb"), {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(3), 1.0f)}, openvdb::MetaMap(),
	         false);
	const VDBSequence sequence(directory.file("smoke.#.vdb"));
	EXPECT_TRUE(sequence.failedFrames().empty());
	EXPECT_FALSE(sequence.frame(2)->hasBound);
	EXPECT_FALSE(sequence.frame(2)->grids[0].hasActiveVoxelCount);
	std::string expected;
	try
	{
		sequence.object(2)->bound();
	}
	catch (const openvdb::LookupError &error)
	{
		expected = error.what();
	}
	ASSERT_FALSE(expected.empty());
	EXPECT_THAT([&] { sequence.bound(2); }, ::testing::ThrowsMessage<openvdb::LookupError>(expected));
	EXPECT_THROW(sequence.bound(), openvdb::LookupError);
	EXPECT_NO_THROW(sequence.bound(1));
}

// Frames 10, 11, 12 and 14 (13 missing): what each mode gives for frames around and inside the range.
TEST(VDBSequenceTest, HoldModesAtBothEndsAndInGaps)
{
	using Mode = VDBSequence::HoldMode;
	TemporaryDirectory directory;
	for (const int frame : {10, 11, 12, 14})
	{
		writeFrame(directory.file("f." + std::to_string(frame) + ".vdb"), frame);
	}
	VDBSequence sequence(directory.file("f.#.vdb"));
	struct Case
	{
		Mode mode;
		int frame;
		std::optional<int> held;
	};
	const std::optional<int> none;
	const Case cases[] = {
	    {Mode::Clip, 9, none},    {Mode::Clip, 10, 10},     {Mode::Clip, 13, 12},     {Mode::Clip, 14, 14},     {Mode::Clip, 15, none},
	    {Mode::Extend, -100, 10}, {Mode::Extend, 9, 10},    {Mode::Extend, 13, 12},   {Mode::Extend, 15, 14},   {Mode::Extend, 1000000, 14},
	    {Mode::Repeat, 15, 10},   {Mode::Repeat, 17, 12},   {Mode::Repeat, 18, 12},   {Mode::Repeat, 19, 14},   {Mode::Repeat, 9, 14},
	    {Mode::Repeat, 5, 10},    {Mode::Repeat, 4, 14},    {Mode::PingPong, 15, 12}, {Mode::PingPong, 16, 12}, {Mode::PingPong, 17, 11},
	    {Mode::PingPong, 18, 10}, {Mode::PingPong, 19, 11}, {Mode::PingPong, 22, 14}, {Mode::PingPong, 9, 11},  {Mode::PingPong, 8, 12},
	    {Mode::PingPong, 6, 14},  {Mode::PingPong, 13, 12},
	};
	for (const Case &c : cases)
	{
		sequence.setHoldMode(c.mode);
		EXPECT_EQ(sequence.heldFrame(c.frame), c.held) << "mode " << int(c.mode) << ", frame " << c.frame;
	}

	// Times: round(t * fps) + offset, then held.
	sequence.setHoldMode(Mode::Clip);
	sequence.setFramesPerSecond(25.0);
	EXPECT_EQ(sequence.frameAtTime(10.0 / 25.0), 10);
	EXPECT_EQ(sequence.frameAtTime(11.4 / 25.0), 11);
	EXPECT_EQ(sequence.frameAtTime(11.6 / 25.0), 12);
	EXPECT_FALSE(sequence.frameAtTime(0.0));
	sequence.setFrameOffset(10);
	EXPECT_EQ(sequence.frameAtTime(0.0), 10);
	EXPECT_EQ(sequence.frameAtTime(3.0 / 25.0), 12);
	EXPECT_FALSE(sequence.frameAtTime(1e300));
	sequence.setHoldMode(Mode::Extend);
	EXPECT_EQ(sequence.frameAtTime(1e300), 14);
	EXPECT_EQ(sequence.frameAtTime(-1e300), 10);
	EXPECT_THROW(sequence.setFramesPerSecond(0.0), Ostrel::InvalidArgumentException);
	EXPECT_EQ(sequence.framesPerSecond(), 25.0);

	// One frame alone holds for every time but those clipped.
	TemporaryDirectory single;
	writeFrame(single.file("s.1.vdb"), 1);
	VDBSequence one(single.file("s.#.vdb"));
	for (const Mode mode : {Mode::Extend, Mode::Repeat, Mode::PingPong})
	{
		one.setHoldMode(mode);
		EXPECT_EQ(one.heldFrame(-7), 1);
		EXPECT_EQ(one.heldFrame(8), 1);
	}
}

// The scene of a pattern answers each query for the frame of its time.
TEST(VDBSequenceTest, ASceneOfAPatternFollowsTheTime)
{
	TemporaryDirectory directory;
	for (const int frame : {1, 2, 4})
	{
		writeFrame(directory.file("smoke." + std::to_string(frame) + ".vdb"), frame);
	}
	const std::string pattern = directory.file("smoke.#.vdb");
	const OstrelScene::SceneInterfacePtr root = OstrelScene::SceneInterface::create(pattern, OstrelScene::SceneInterface::Read);
	EXPECT_EQ(root->fileName(), pattern);
	const OstrelScene::SceneInterfacePtr child = root->child(Ostrel::InternedString::internedString("vdb"));
	EXPECT_EQ(root->readObject(1.0 / 24.0), nullptr);

	const auto objectAt = [&](double time) { return dynamic_cast<const VDBObject *>(child->readObject(time).get()); };
	const auto hashAt = [](const OstrelScene::SceneInterface &s, OstrelScene::SceneInterface::HashType kind, double time)
	{
		Ostrel::MurmurHash h;
		s.hash(kind, time, h);
		return h;
	};
	const VDBSequence sequence(pattern);
	for (const auto &[time, frame] : std::vector<std::pair<double, int>>{{1.0 / 24, 1}, {2.0 / 24, 2}, {3.0 / 24, 2}, {4.0 / 24, 4}})
	{
		const VDBObject *object = objectAt(time);
		ASSERT_NE(object, nullptr) << time;
		EXPECT_EQ(object->fileName(), sequence.fileName(frame));
		const Imath::Box3f bound = sequence.bound(frame);
		EXPECT_EQ(child->readBound(time), Imath::Box3d(Imath::V3d(bound.min), Imath::V3d(bound.max)));
		EXPECT_EQ(root->readBound(time), child->readBound(time));
	}
	// The same time gives the same object; the hashes follow the frame, and a gap the frame it holds.
	EXPECT_EQ(objectAt(1.0 / 24), objectAt(1.0 / 24));
	for (const auto kind :
	     {OstrelScene::SceneInterface::BoundHash, OstrelScene::SceneInterface::ObjectHash, OstrelScene::SceneInterface::HierarchyHash})
	{
		EXPECT_NE(hashAt(*child, kind, 1.0 / 24), hashAt(*child, kind, 2.0 / 24)) << kind;
		EXPECT_EQ(hashAt(*child, kind, 2.0 / 24), hashAt(*child, kind, 3.0 / 24)) << kind;
	}
	EXPECT_EQ(hashAt(*child, OstrelScene::SceneInterface::ChildNamesHash, 1.0 / 24),
	          hashAt(*child, OstrelScene::SceneInterface::ChildNamesHash, 2.0 / 24));

	// Clipped: no object and the empty bound.
	EXPECT_EQ(child->readObject(0.0), nullptr);
	const Imath::Box3f empty;
	EXPECT_EQ(child->readBound(10.0), Imath::Box3d(Imath::V3d(empty.min), Imath::V3d(empty.max)));
	EXPECT_TRUE(child->hasObject());

	// A scene of a sequence shares its time settings.
	const VDBSequence::Ptr held = std::make_shared<VDBSequence>(pattern);
	const OstrelScene::SceneInterfacePtr heldRoot = VDBSequence::scene(held);
	const OstrelScene::SceneInterfacePtr heldChild = heldRoot->child(Ostrel::InternedString::internedString("vdb"));
	held->setHoldMode(VDBSequence::HoldMode::Extend);
	ASSERT_NE(heldChild->readObject(10.0), nullptr);
	EXPECT_EQ(dynamic_cast<const VDBObject *>(heldChild->readObject(10.0).get())->fileName(), sequence.fileName(4));
	held->setFrameOffset(-3);
	EXPECT_EQ(dynamic_cast<const VDBObject *>(heldChild->readObject(5.0 / 24).get())->fileName(), sequence.fileName(2));
}

TEST(VDBSequenceTest, APatternMatchingNoFileCannotBeOpenedAsAScene)
{
	TemporaryDirectory directory;
	writeText(directory.file("other.0001.vdb"), "x");
	for (const std::string &name : {directory.file("smoke.####.vdb"), directory.file("absent/smoke.####.vdb")})
	{
		try
		{
			OstrelScene::SceneInterface::create(name, OstrelScene::SceneInterface::Read);
			ADD_FAILURE() << name << " opened";
		}
		catch (const FileOpenError &error)
		{
			EXPECT_EQ(error.errorNumber(), ENOENT);
			EXPECT_THAT(error.what(), HasSubstr("could not open file"));
			EXPECT_EQ(error.fileName(), name);
		}
	}
}

// Between the index and refresh(): a frame damaged, one removed, one rewritten, one added, one
// renamed over; the others are not scanned again. In a child, as files change under the code.
TEST(VDBSequenceTest, RefreshScansOnlyWhatChanged)
{
#if defined(__SANITIZE_THREAD__)
	// ThreadSanitizer stops a forked child that starts threads once the parent has had any;
	// the other sanitizer and the plain build run it.
	GTEST_SKIP() << "a forked child's threads are not followed by ThreadSanitizer";
#endif
	TemporaryDirectory directory;
	const ChildResult result = runInChild(
	    [&]
	    {
		    const auto name = [&](int frame) { return directory.file("smoke." + std::to_string(frame) + ".vdb"); };
		    for (int frame = 1; frame <= 6; ++frame)
		    {
			    writeFrame(name(frame), frame);
		    }
		    // The listing trusted: the names made and removed below must still be seen.
		    settleFolder(directory.path());
		    VDBSequence sequence(directory.file("smoke.#.vdb"));
		    const VDBSequence::Frame *unchanged = sequence.frame(1);
		    const std::string rewrittenUuid = sequence.frame(3)->uuid;
		    const std::string renamedUuid = sequence.frame(5)->uuid;

		    // Damaged in place, keeping its size; removed; rewritten with the same contents (and
		    // so the same size); added; renamed over by another write.
		    const uintmax_t size = std::filesystem::file_size(name(2));
		    writeText(name(2), std::string(size, 'x'));
		    std::filesystem::remove(name(4));
		    writeFrame(name(3), 3);
		    writeFrame(name(7), 7);
		    writeFrame(directory.file("next.vdb"), 5);
		    std::filesystem::rename(directory.file("next.vdb"), name(5));

		    sequence.refresh();
		    const auto check = [](bool ok, const std::string &what)
		    {
			    if (!ok)
			    {
				    reportLine(what);
			    }
		    };
		    check(sequence.frames() == std::vector<int>{1, 2, 3, 5, 6, 7}, "frames after refresh");
		    check(sequence.missingFrames() == std::vector<int>{4}, "missing after refresh");
		    check(sequence.failedFrames().size() == 1 && sequence.failedFrames().count(2), "frame 2 failed");
		    check(sequence.frame(1) == unchanged, "frame 1 scanned again");
		    check(sequence.frame(3)->uuid != rewrittenUuid && sequence.frame(3)->uuid == sequence.object(3)->fileUuid(),
		          "frame 3 rewritten");
		    check(sequence.frame(5)->uuid != renamedUuid && sequence.frame(5)->uuid == sequence.object(5)->fileUuid(),
		          "frame 5 renamed over");
		    check(sequence.bound(7) == sequence.object(7)->bound(), "frame 7 added");

		    // A damaged frame mended is read again.
		    writeFrame(name(2), 2);
		    sequence.refresh();
		    check(sequence.failedFrames().empty() && sequence.bound(2) == sequence.object(2)->bound(), "frame 2 mended");

		    // A folder gone leaves the index as it was.
		    std::filesystem::remove_all(directory.path());
		    try
		    {
			    sequence.refresh();
			    reportLine("a removed folder was listed");
		    }
		    catch (const FileOpenError &)
		    {
		    }
		    check(sequence.size() == 6, "index kept after a failed refresh");
		    return 0;
	    },
	    60);
	expectPassed(result);
}

// A frame rewritten in place with its size and modification time put back (as `touch -r` does)
// is told only by its status-change time, which links and modes move too: each change after the
// index, and whether refresh() must scan the frame again. In a child, as files change under it.
TEST(VDBSequenceTest, RefreshTellsARewriteKeepingSizeAndTimeFromALinkOrAModeChange)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a forked child's threads are not followed by ThreadSanitizer";
#endif
	struct Case
	{
		const char *name;
		bool link;
		bool unlinkAgain;
		bool changeMode;
		bool rewrite;
	};
	const Case cases[] = {
	    {"rewritten", false, false, false, true},
	    {"linked, then rewritten", true, false, false, true},
	    {"linked and unlinked, then rewritten", true, true, false, true},
	    {"mode changed, then rewritten", false, false, true, true},
	    {"linked", true, false, false, false},
	    {"linked and unlinked", true, true, false, false},
	    {"mode changed", false, false, true, false},
	};
	TemporaryDirectory directory;
	const ChildResult result = runInChild(
	    [&]
	    {
		    for (const Case &c : cases)
		    {
			    const std::string what = std::string(c.name) + ": ";
			    const std::filesystem::path folder = directory.path() / std::to_string(&c - cases);
			    std::filesystem::create_directory(folder);
			    const std::string name = (folder / "smoke.1.vdb").string();
			    writeFrame(name, 1);
			    // Unless a link is made, the folder's listing is not made again.
			    settleFolder(folder);
			    VDBSequence sequence((folder / "smoke.#.vdb").string());
			    const VDBSequence::Frame *before = sequence.frame(1);
			    struct stat old;
			    ::stat(name.c_str(), &old);

			    if (c.link)
			    {
				    std::filesystem::create_hard_link(name, name + ".link");
			    }
			    if (c.unlinkAgain)
			    {
				    std::filesystem::remove(name + ".link");
			    }
			    if (c.changeMode)
			    {
				    std::filesystem::permissions(name, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
			    }
			    if (c.rewrite)
			    {
				    // The box moved by a whole leaf: other bounds in as many bytes.
				    writeFrame(name, 9);
				    const timespec times[2] = {old.st_atim, old.st_mtim};
				    ::utimensat(AT_FDCWD, name.c_str(), times, 0);
				    struct stat now;
				    ::stat(name.c_str(), &now);
				    if (now.st_ino != old.st_ino || now.st_size != old.st_size)
				    {
					    reportLine(what + "the rewrite did not keep the file and its size");
					    continue;
				    }
			    }

			    sequence.refresh();
			    const VDBObjectPtr object = sequence.object(1);
			    if (sequence.frame(1)->uuid != object->fileUuid() || sequence.bound(1) != object->bound())
			    {
				    reportLine(what + "the index kept the frame as it was before");
			    }
			    if (!c.rewrite && sequence.frame(1) != before)
			    {
				    reportLine(what + "the unchanged frame was scanned again");
			    }
		    }
		    return 0;
	    },
	    60);
	expectPassed(result);
}

// A scene of a sequence answers, after refresh(), for the files as they are now: a frame
// rewritten gives its new object, bound and hashes at the same time.
TEST(VDBSequenceTest, ASceneAnswersForAFrameRewrittenOnceRefreshed)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a forked child's threads are not followed by ThreadSanitizer";
#endif
	TemporaryDirectory directory;
	const ChildResult result = runInChild(
	    [&]
	    {
		    const auto name = [&](int frame) { return directory.file("smoke." + std::to_string(frame) + ".vdb"); };
		    writeFrame(name(1), 1);
		    writeFrame(name(2), 2);
		    const VDBSequence::Ptr sequence = std::make_shared<VDBSequence>(directory.file("smoke.#.vdb"));
		    const OstrelScene::SceneInterfacePtr child = VDBSequence::scene(sequence)->child(Ostrel::InternedString::internedString("vdb"));
		    const double time = 1.0 / 24.0;
		    const auto hashes = [&]
		    {
			    std::vector<Ostrel::MurmurHash> result;
			    for (const auto kind : {OstrelScene::SceneInterface::BoundHash, OstrelScene::SceneInterface::ObjectHash,
			                            OstrelScene::SceneInterface::HierarchyHash})
			    {
				    Ostrel::MurmurHash h;
				    child->hash(kind, time, h);
				    result.push_back(h);
			    }
			    return result;
		    };
		    const Ostrel::ConstObjectPtr before = child->readObject(time);
		    const std::vector<Ostrel::MurmurHash> hashesBefore = hashes();

		    // Written elsewhere and renamed over: the old object still reads the old file.
		    writeFrame(directory.file("next.vdb"), 5);
		    std::filesystem::rename(directory.file("next.vdb"), name(1));
		    sequence->refresh();

		    const Ostrel::ConstObjectPtr after = child->readObject(time);
		    const VDBObject *object = dynamic_cast<const VDBObject *>(after.get());
		    const Imath::Box3f bound = VDBObject(name(1)).bound();
		    if (after == before || !object || object->fileUuid() != sequence->frame(1)->uuid || object->bound() != bound)
		    {
			    reportLine("the scene's object is the frame as it was before");
		    }
		    if (child->readBound(time) != Imath::Box3d(Imath::V3d(bound.min), Imath::V3d(bound.max)))
		    {
			    reportLine("the scene's bound is the frame's as it was before");
		    }
		    const std::vector<Ostrel::MurmurHash> hashesAfter = hashes();
		    for (size_t i = 0; i < hashesAfter.size(); ++i)
		    {
			    if (hashesAfter[i] == hashesBefore[i])
			    {
				    reportLine("hash " + std::to_string(i) + " is as it was before");
			    }
		    }
		    // What did not change answers as before.
		    if (child->readObject(time) != after)
		    {
			    reportLine("the frame's object was opened again without a change");
		    }
		    return 0;
	    },
	    60);
	expectPassed(result);
}

// The index keeps no file open, and needs only one descriptor per worker at a time.
TEST(VDBSequenceTest, TheIndexHoldsNoDescriptor)
{
	TemporaryDirectory directory;
	copyFrames(directory, "smoke", 1, 2000);
	const size_t before = openDescriptorCount();
	{
		VDBSequence sequence(directory.file("smoke.####.vdb"));
		EXPECT_EQ(sequence.size(), 2000u);
		EXPECT_TRUE(sequence.failedFrames().empty());
		EXPECT_EQ(openDescriptorCount(), before);
		sequence.refresh();
		EXPECT_EQ(openDescriptorCount(), before);
	}
	EXPECT_EQ(openDescriptorCount(), before);
}

TEST(VDBSequenceTest, AThousandFramesIndexUnderADescriptorLimitOf64)
{
	TemporaryDirectory directory;
	copyFrames(directory, "smoke", 1, 1000);
	const ChildResult result = runInChild(
	    [&]
	    {
		    const rlimit limit{64, 64};
		    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
		    {
			    reportLine("cannot set the limit");
			    return 1;
		    }
		    VDBSequence sequence(directory.file("smoke.####.vdb"));
		    if (sequence.size() != 1000 || !sequence.failedFrames().empty())
		    {
			    reportLine(std::to_string(sequence.size()) + " frames, " + std::to_string(sequence.failedFrames().size()) + " failed");
			    if (!sequence.failedFrames().empty())
			    {
				    reportLine(sequence.failedFrames().begin()->second);
			    }
		    }
		    return 0;
	    },
	    60);
	expectPassed(result);
}
