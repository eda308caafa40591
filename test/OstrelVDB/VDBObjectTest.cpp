// The grid table of VDBObject: construction from files, lazy reads, copy on write, the
// unmodified flag, type identity, the open file's lifetime and concurrent first access.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OstrelVDB/FileClosedError.h"
#include "OstrelVDB/VDBObject.h"

#include "Ostrel/Exception.h"
#include "Ostrel/TypedData.h"

#include "OpenFiles.h"
#include "VDBTestFiles.h"

using namespace OstrelVDB;
using namespace OstrelVDBTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

namespace
{

using AllTestGridTypes = UnregisteredGridTypes<openvdb::FloatGrid, openvdb::Int32Grid, openvdb::Vec3SGrid>;

/// True when the const lookup of name would have to read the grid from the file.
bool gridIsUnread(const VDBObject &object, const std::string &name)
{
	return lookupWouldRead<openvdb::FloatGrid, openvdb::Int32Grid, openvdb::Vec3SGrid>(object, name);
}

// The grid must hold floats: gridConstPtrCast gives null for another type and the result is
// dereferenced unchecked. Of the grids threeGridFile() writes, that allows just "density".
float voxel(const openvdb::GridBase::ConstPtr &grid, const openvdb::Coord &ijk)
{
	return openvdb::gridConstPtrCast<openvdb::FloatGrid>(grid)->tree().getValue(ijk);
}

class VDBObjectTest : public ::testing::Test
{
  protected:
	void SetUp() override { initializeOpenVDB(); }

	/// density: float, voxels 0..9, voxel size 0.5; index: int32, voxels -4..-1, voxel size 1,
	/// moved by (10, 0, 0); velocity: vec3s, voxels 0..3, voxel size 2.
	std::string threeGridFile(const std::string &name = "three.vdb") const
	{
		const std::string fileName = m_directory.file(name);
		// The boxes include both corners, so density has 10 * 10 * 10 = 1000 active voxels and the
		// other two 4 * 4 * 4 = 64 each. Tests below compare with these counts, so a changed box
		// has to be followed there.
		writeVDB(fileName,
		         {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.5f),
		          makeBoxGrid<openvdb::Int32Grid>("index", 1.0, openvdb::Coord(-4), openvdb::Coord(-1), 7, openvdb::Vec3d(10, 0, 0)),
		          makeBoxGrid<openvdb::Vec3SGrid>("velocity", 2.0, openvdb::Coord(0), openvdb::Coord(3), openvdb::Vec3s(1, 0, 0))});
		return fileName;
	}

	// GoogleTest builds a new fixture for each test, so files of the same name from two tests do
	// not meet. As a member it also outlives the objects made in the test body, which may still
	// hold a file in it open.
	TemporaryDirectory m_directory;
};

TEST_F(VDBObjectTest, DefaultConstructedObjectIsEmpty)
{
	VDBObjectPtr object = new VDBObject;
	// findGrid is overloaded on const: this reference selects the reading lookup, while a call
	// through object selects the writable one, which hands out a grid that may be changed.
	const VDBObject &constObject = *object;
	EXPECT_THAT(object->gridNames(), IsEmpty());
	EXPECT_EQ(object->fileName(), "");
	// The flag needs a file to refer to, so it is false here although nothing has been changed.
	EXPECT_FALSE(object->unmodifiedFromFile());
	EXPECT_FALSE(constObject.findGrid("density"));
	EXPECT_FALSE(object->findGrid("density"));
	EXPECT_FALSE(object->unmodifiedFromFile());
}

TEST_F(VDBObjectTest, ConstructionReadsDescriptorsButNoVoxels)
{
	const std::string fileName = threeGridFile();
	VDBObjectPtr object = new VDBObject(fileName);
	EXPECT_THAT(object->gridNames(), UnorderedElementsAre("density", "index", "velocity"));
	EXPECT_TRUE(object->unmodifiedFromFile());
	EXPECT_EQ(object->fileName(), fileName);
	// Checked last, so the loop also shows that asking for names, flag and file name has not
	// caused a read.
	for (const std::string &name : object->gridNames())
	{
		EXPECT_TRUE(gridIsUnread(*object, name)) << name;
	}
}

TEST_F(VDBObjectTest, FileWithoutGridsGivesAnEmptyTable)
{
	const std::string fileName = m_directory.file("none.vdb");
	writeVDB(fileName, {});
	VDBObjectPtr object = new VDBObject(fileName);
	EXPECT_THAT(object->gridNames(), IsEmpty());
	// A file without grids still counts as an unmodified source. The flag and the file name tell
	// this object from a default-constructed one; the empty table does not.
	EXPECT_TRUE(object->unmodifiedFromFile());
	EXPECT_EQ(object->fileName(), fileName);
}

TEST_F(VDBObjectTest, MissingOrForeignFilesFailWithOpenVDBsErrorAndLeaveNothingOpen)
{
	const std::string text = m_directory.file("text.vdb");
	writeText(text, "this is not an OpenVDB file, only some text that is long enough to hold a header");
	const std::string empty = m_directory.file("empty.vdb");
	writeText(empty, "");

	EXPECT_THROW(VDBObject(m_directory.file("missing.vdb")), openvdb::IoError);
	for (const std::string &fileName : {text, empty})
	{
		// Braces are needed here: with parentheses the statement would declare a
		// default-constructed variable called fileName, and nothing would be opened. The call
		// above may use parentheses because its argument cannot be read as a name to declare.
		EXPECT_THROW(VDBObject{fileName}, openvdb::IoError) << fileName;
		// No destructor runs for an object whose constructor threw, so the file has to be released
		// while the exception unwinds.
		EXPECT_EQ(openHandlesOn(fileName), 0u) << fileName;
	}
}

TEST_F(VDBObjectTest, OfTwoGridsWithOneNameTheLaterRemains)
{
	// Both grids carry the name "density", while the metadata entry "which", the box and the value
	// differ. A record mixed from the two would therefore show in one of the checks below.
	openvdb::FloatGrid::Ptr first = makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f);
	first->insertMeta("which", openvdb::StringMetadata("first"));
	// Another box, so that voxels and bound tell the two apart too.
	openvdb::FloatGrid::Ptr second = makeBoxGrid("density", 1.0, openvdb::Coord(4), openvdb::Coord(6), 2.0f);
	second->insertMeta("which", openvdb::StringMetadata("second"));
	const std::string fileName = m_directory.file("twice.vdb");
	writeVDB(fileName, {first, second});

	VDBObjectPtr object = new VDBObject(fileName);
	EXPECT_THAT(object->gridNames(), UnorderedElementsAre("density"));
	const Ostrel::CompoundObjectPtr metadata = object->metadata("density");
	const Ostrel::StringData *which = metadata->member<Ostrel::StringData>("which");
	ASSERT_TRUE(which);
	EXPECT_EQ(which->readable(), "second");

	// Descriptor, bound and voxels all of the later grid, before and after the read.
	const Imath::Box3f unread = object->bound();
	// Voxels reach half a voxel beyond their centres: indices 4 to 6 at voxel size 1 span 3.5 to
	// 6.5. Had the first grid been counted as well, the minimum would be -0.5.
	EXPECT_EQ(unread, Imath::Box3f(Imath::V3f(3.5f), Imath::V3f(6.5f)));
	const auto grid = openvdb::gridConstPtrCast<openvdb::FloatGrid>(static_cast<const VDBObject &>(*object).findGrid("density"));
	ASSERT_TRUE(grid);
	EXPECT_EQ(grid->tree().getValue(openvdb::Coord(5)), 2.0f);
	EXPECT_EQ(grid->activeVoxelCount(), 27u);
	// With the grid now in memory the bound has to match the one given while it was unread;
	// callers must not see a box that depends on whether someone has looked the grid up.
	EXPECT_EQ(object->bound(), unread);
}

TEST_F(VDBObjectTest, FirstLookupReadsTheGridOnceAndLaterLookupsShareIt)
{
	VDBObjectPtr object = new VDBObject(threeGridFile());
	const VDBObject &constObject = *object;

	openvdb::GridBase::ConstPtr grid = constObject.findGrid("density");
	ASSERT_TRUE(grid);
	EXPECT_EQ(grid->activeVoxelCount(), 1000u);
	EXPECT_EQ(voxel(grid, openvdb::Coord(5, 5, 5)), 1.5f);
	EXPECT_TRUE(object->unmodifiedFromFile());

	// With the type unregistered a second read would fail, so this lookup reads nothing.
	{
		AllTestGridTypes unregistered;
		// Comparing pointers shows that the very same grid is returned, not an equal one.
		EXPECT_EQ(constObject.findGrid("density"), grid);
	}
	// Reading one grid must leave the others pending.
	EXPECT_TRUE(gridIsUnread(*object, "index"));
	EXPECT_TRUE(gridIsUnread(*object, "velocity"));
}

TEST_F(VDBObjectTest, FailedReadLeavesTheGridToBeRead)
{
	VDBObjectPtr object = new VDBObject(threeGridFile());
	const VDBObject &constObject = *object;
	{
		// Just the float type is taken away, so the int32 grid can still be read inside this
		// scope.
		UnregisteredGridTypes<openvdb::FloatGrid> unregistered;
		EXPECT_THROW(constObject.findGrid("density"), openvdb::KeyError);
		EXPECT_TRUE(object->unmodifiedFromFile());
		// Nothing was handed out, so nothing changed: neither the flag nor the hash.
		const Ostrel::MurmurHash before = object->hash();
		// The writable lookup is the riskier one: if it dropped the flag before reading, the
		// object would count as modified after a call that gave the caller nothing.
		EXPECT_THROW(object->findGrid("density"), openvdb::KeyError);
		EXPECT_TRUE(object->unmodifiedFromFile());
		EXPECT_EQ(object->hash(), before);
		// The other grids of the file are unaffected.
		EXPECT_EQ(constObject.findGrid("index")->activeVoxelCount(), 64u);
	}
	// The type is registered again once the scope ends. The lookup must then try the read anew, so
	// a failure may not be remembered as the grid's state.
	openvdb::GridBase::ConstPtr grid = constObject.findGrid("density");
	ASSERT_TRUE(grid);
	EXPECT_EQ(grid->activeVoxelCount(), 1000u);
}

struct FlagCase
{
	// Becomes the last part of the test's name, so it has to be unique in the table and made of
	// letters, digits and underscores.
	const char *name;
	// Receives a non-const object, so a case that means the reading lookup has to cast to const
	// first.
	std::function<void(VDBObject &)> operation;
	bool unmodifiedAfterwards;
};

class VDBObjectFlagTest : public VDBObjectTest, public ::testing::WithParamInterface<FlagCase>
{
};

TEST_P(VDBObjectFlagTest, OperationLeavesTheUnmodifiedFlag)
{
	// Every case starts from a freshly loaded object with the flag set, so the order of the table
	// does not matter.
	VDBObjectPtr object = new VDBObject(threeGridFile());
	GetParam().operation(*object);
	EXPECT_EQ(object->unmodifiedFromFile(), GetParam().unmodifiedAfterwards);
}

// The flag falls when the table changes or a grid is handed out for writing, even if the caller
// then leaves it alone, since the object cannot see later writes through that pointer. Calls that
// find nothing to change, such as removing "absent", keep it.
const FlagCase g_flagCases[] = {
    {"ConstFindPresent", [](VDBObject &o) { static_cast<const VDBObject &>(o).findGrid("density"); }, true},
    {"ConstFindAbsent", [](VDBObject &o) { static_cast<const VDBObject &>(o).findGrid("absent"); }, true},
    {"GridNamesFileNameBoundHash",
     [](VDBObject &o)
     {
	     o.gridNames();
	     o.fileName();
	     o.bound();
	     o.hash();
     },
     true},
    {"MetadataOfUnmodified", [](VDBObject &o) { o.metadata("density"); }, true},
    {"WritableFindPresentLeftAlone", [](VDBObject &o) { o.findGrid("density"); }, false},
    {"WritableFindAbsent", [](VDBObject &o) { o.findGrid("absent"); }, true},
    {"InsertNewName", [](VDBObject &o) { o.insertGrid(makeEmptyGrid("new")); }, false},
    {"InsertPresentName", [](VDBObject &o) { o.insertGrid(makeEmptyGrid("density")); }, false},
    {"RemovePresent", [](VDBObject &o) { o.removeGrid("density"); }, false},
    {"RemoveAbsent", [](VDBObject &o) { o.removeGrid("absent"); }, true},
    {"CopyFromDefaultObject",
     [](VDBObject &o)
     {
	     // A default object's flag is false, and copyFrom takes over the source's flag along with
	     // its content.
	     VDBObjectPtr source = new VDBObject;
	     Ostrel::Object::CopyContext context;
	     o.copyFrom(source.get(), &context);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Events, VDBObjectFlagTest, ::testing::ValuesIn(g_flagCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VDBObjectTest, CopyFromTakesTheSourcesFlag)
{
	VDBObjectPtr source = new VDBObject(threeGridFile());
	VDBObjectPtr target = new VDBObject;
	// Gives the target a grid of its own, so that copyFrom has something to discard: "other" must
	// be gone from the names afterwards.
	target->insertGrid(makeEmptyGrid("other"));
	Ostrel::Object::CopyContext context;
	target->copyFrom(source.get(), &context);
	EXPECT_TRUE(target->unmodifiedFromFile());
	EXPECT_EQ(target->fileName(), source->fileName());
	EXPECT_THAT(target->gridNames(), UnorderedElementsAre("density", "index", "velocity"));
}

TEST_F(VDBObjectTest, WritableLookupOnACopyLeavesTheSourceAlone)
{
	VDBObjectPtr source = new VDBObject(threeGridFile());
	// Read before copying, so the copy starts from a grid in memory and not from a pending read.
	// The pointer is kept to prove later that the source still has this same grid.
	openvdb::GridBase::ConstPtr sourceGrid = static_cast<const VDBObject &>(*source).findGrid("density");
	VDBObjectPtr copy = source->copy();

	openvdb::GridBase::Ptr copyGrid = copy->findGrid("density");
	ASSERT_TRUE(copyGrid);
	EXPECT_NE(copyGrid, sourceGrid);
	openvdb::gridPtrCast<openvdb::FloatGrid>(copyGrid)->tree().setValue(openvdb::Coord(0), 9.0f);

	EXPECT_EQ(voxel(static_cast<const VDBObject &>(*source).findGrid("density"), openvdb::Coord(0)), 1.5f);
	EXPECT_EQ(static_cast<const VDBObject &>(*source).findGrid("density"), sourceGrid);
	// The copy must also keep the grid it handed out; otherwise the value 9 written above would be
	// lost at the next lookup.
	EXPECT_EQ(static_cast<const VDBObject &>(*copy).findGrid("density"), copyGrid);
	EXPECT_EQ(voxel(copyGrid, openvdb::Coord(0)), 9.0f);
}

TEST_F(VDBObjectTest, UnreadGridsOfACopyAreReadByEachObjectForItself)
{
	VDBObjectPtr source = new VDBObject(threeGridFile());
	// Nothing has been read yet, so what the copy takes over for each grid is a read still to be
	// done.
	VDBObjectPtr copy = source->copy();

	openvdb::GridBase::Ptr copyGrid = copy->findGrid("density");
	ASSERT_TRUE(copyGrid);
	EXPECT_EQ(copyGrid->activeVoxelCount(), 1000u);
	// The copy's read must not fill in the source's record.
	EXPECT_TRUE(gridIsUnread(*source, "density"));

	openvdb::GridBase::ConstPtr sourceGrid = static_cast<const VDBObject &>(*source).findGrid("density");
	EXPECT_EQ(sourceGrid->activeVoxelCount(), 1000u);
	EXPECT_NE(sourceGrid, copyGrid);
}

TEST_F(VDBObjectTest, CallerStillHoldingAGridGetsACopyOnTheNextWritableLookup)
{
	VDBObjectPtr object = new VDBObject(threeGridFile());
	openvdb::GridBase::Ptr first = object->findGrid("density");
	// Since first is still held, the object duplicates its grid, keeps the duplicate as its own
	// and returns it. From here first is detached: it keeps 1.5 at the origin when second is set
	// to 9.
	openvdb::GridBase::Ptr second = object->findGrid("density");
	EXPECT_NE(first, second);
	EXPECT_EQ(static_cast<const VDBObject &>(*object).findGrid("density"), second);

	openvdb::gridPtrCast<openvdb::FloatGrid>(second)->tree().setValue(openvdb::Coord(0), 9.0f);
	EXPECT_EQ(voxel(first, openvdb::Coord(0)), 1.5f);

	// Nobody else holds the object's grid any more: handed out again without a copy.
	const openvdb::GridBase *held = second.get();
	second.reset();
	first.reset();
	// held is a raw pointer and so does not count as a holder. An equal address therefore means
	// that no copy was made.
	EXPECT_EQ(object->findGrid("density").get(), held);
}

TEST_F(VDBObjectTest, InsertedGridIsSharedUntilItIsLookedUpForWriting)
{
	VDBObjectPtr object = new VDBObject;
	openvdb::FloatGrid::Ptr kept = makeBoxGrid("kept", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f);
	object->insertGrid(kept);
	EXPECT_EQ(static_cast<const VDBObject &>(*object).findGrid("kept"), kept);
	// The test still owns kept, so the writable lookup has to separate the two before handing out
	// a grid.
	openvdb::GridBase::Ptr writable = object->findGrid("kept");
	EXPECT_NE(writable, kept);
	openvdb::gridPtrCast<openvdb::FloatGrid>(writable)->tree().setValue(openvdb::Coord(0), 9.0f);
	EXPECT_EQ(kept->tree().getValue(openvdb::Coord(0)), 1.0f);

	openvdb::FloatGrid::Ptr dropped = makeBoxGrid("dropped", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f);
	// Taken before the move, which empties dropped.
	const openvdb::GridBase *droppedAddress = dropped.get();
	// Moving leaves the object as the sole owner, the opposite of kept above, so the writable
	// lookup can return this grid itself.
	object->insertGrid(std::move(dropped));
	openvdb::GridBase::Ptr same = object->findGrid("dropped");
	EXPECT_EQ(same.get(), droppedAddress);
	openvdb::gridPtrCast<openvdb::FloatGrid>(same)->tree().setValue(openvdb::Coord(0), 9.0f);
	same.reset();
	EXPECT_EQ(voxel(static_cast<const VDBObject &>(*object).findGrid("dropped"), openvdb::Coord(0)), 9.0f);
}

TEST_F(VDBObjectTest, InsertingUnderAPresentNameReplacesTheWholeRecord)
{
	VDBObjectPtr object = new VDBObject(threeGridFile());
	openvdb::FloatGrid::Ptr replacement = makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 3.0f);
	object->insertGrid(replacement);
	// Still three names: the record is replaced, not added beside the old one.
	EXPECT_EQ(object->gridNames().size(), 3u);
	EXPECT_FALSE(object->unmodifiedFromFile());
	// The pending read went with the old record: the lookup reads nothing.
	AllTestGridTypes unregistered;
	EXPECT_EQ(static_cast<const VDBObject &>(*object).findGrid("density"), replacement);
}

TEST_F(VDBObjectTest, InsertingANullGridIsRefusedAndChangesNothing)
{
	VDBObjectPtr object = new VDBObject(threeGridFile());
	EXPECT_THAT([&] { object->insertGrid(nullptr); }, ThrowsMessage<Ostrel::InvalidArgumentException>(HasSubstr("VDBObject::insertGrid")));
	// The null check has to come before any change, or a refused insert would clear the flag.
	EXPECT_TRUE(object->unmodifiedFromFile());
	EXPECT_EQ(object->gridNames().size(), 3u);
}

TEST_F(VDBObjectTest, GridKeepsItsKeyWhenRenamed)
{
	VDBObjectPtr object = new VDBObject;
	openvdb::FloatGrid::Ptr grid = makeEmptyGrid("before");
	object->insertGrid(grid);
	// Renames through the caller's own pointer, which the object does not notice. The table goes
	// on using the name the grid had when it was inserted.
	grid->setName("after");
	EXPECT_THAT(object->gridNames(), UnorderedElementsAre("before"));
	EXPECT_EQ(static_cast<const VDBObject &>(*object).findGrid("before"), grid);
	EXPECT_FALSE(static_cast<const VDBObject &>(*object).findGrid("after"));
}

TEST_F(VDBObjectTest, RemoveGridRemovesOnlyPresentNames)
{
	VDBObjectPtr object = new VDBObject(threeGridFile());
	object->removeGrid("absent");
	EXPECT_EQ(object->gridNames().size(), 3u);
	object->removeGrid("index");
	EXPECT_THAT(object->gridNames(), UnorderedElementsAre("density", "velocity"));
	EXPECT_FALSE(static_cast<const VDBObject &>(*object).findGrid("index"));
}

TEST_F(VDBObjectTest, FileNameOutlivesReadsEditsAndCopies)
{
	const std::string fileName = threeGridFile();
	VDBObjectPtr object = new VDBObject(fileName);
	for (const std::string &name : object->gridNames())
	{
		static_cast<const VDBObject &>(*object).findGrid(name);
	}
	EXPECT_EQ(object->fileName(), fileName);
	// These edits remove the three grids of the file and the added one, leaving the table empty.
	// The file name must not depend on any grid remaining.
	object->removeGrid("index");
	object->insertGrid(makeEmptyGrid("new"));
	object->removeGrid("density");
	object->removeGrid("velocity");
	object->removeGrid("new");
	EXPECT_EQ(object->fileName(), fileName);
	EXPECT_EQ(object->copy()->fileName(), fileName);
}

TEST_F(VDBObjectTest, FileStaysOpenUntilTheLastSharerGoes)
{
	const std::string fileName = threeGridFile();
	// The writer must have let go of the file first, or the counts below would include its
	// handles.
	ASSERT_EQ(openHandlesOn(fileName), 0u);
	VDBObjectPtr object = new VDBObject(fileName);
	EXPECT_GT(openHandlesOn(fileName), 0u);
	VDBObjectPtr copy = object->copy();
	object.reset();
	EXPECT_GT(openHandlesOn(fileName), 0u);
	// A grid read by the copy keeps reading from the shared file.
	EXPECT_EQ(static_cast<const VDBObject &>(*copy).findGrid("density")->activeVoxelCount(), 1000u);
	copy.reset();
	EXPECT_EQ(openHandlesOn(fileName), 0u);
}

TEST_F(VDBObjectTest, CloseLetsGoOfTheFileAndKeepsWhatNeedsNoRead)
{
	const std::string fileName = threeGridFile();
	// Opens the file separately and is not a copy, so it keeps its own handles whatever object
	// does. It serves as the open object that the closed one is compared with.
	const VDBObjectPtr twin = new VDBObject(fileName);
	// Read in both, so that both hash it by content; the others hash their descriptors.
	static_cast<const VDBObject &>(*twin).findGrid("density");
	const size_t twinHandles = openHandlesOn(fileName);
	VDBObjectPtr object = new VDBObject(fileName);
	// Taken while density is still unread. The comparison after close() thus covers both the read
	// and the closing.
	const Ostrel::MurmurHash hash = object->hash();
	const Imath::Box3f bound = object->bound();
	const std::string uuid = object->fileUuid();
	const VDBObject &reader = *object;
	// Read before closing, so this grid stays available, whereas "velocity" and "index" are still
	// unread and can no longer be looked up.
	const openvdb::GridBase::ConstPtr density = reader.findGrid("density");
	VDBObjectPtr copyBefore = object->copy();
	const size_t handlesOpen = openHandlesOn(fileName);

	object->close();
	EXPECT_TRUE(object->closed());
	EXPECT_FALSE(copyBefore->closed());
	// The copy made before still holds the file and reads through it; the object let go.
	EXPECT_EQ(openHandlesOn(fileName), handlesOpen);
	EXPECT_EQ(static_cast<const VDBObject &>(*copyBefore).findGrid("index")->activeVoxelCount(), 64u);

	EXPECT_EQ(reader.findGrid("density"), density);
	EXPECT_THAT([&] { reader.findGrid("velocity"); },
	            ThrowsMessage<FileClosedError>(HasSubstr("the file of this object is closed: grid \"velocity\"")));
	EXPECT_THROW(object->findGrid("index"), Ostrel::InvalidArgumentException);
	EXPECT_THAT(object->gridNames(), UnorderedElementsAre("density", "index", "velocity"));
	ASSERT_TRUE(object->descriptor("velocity"));
	EXPECT_EQ(object->descriptor("velocity")->valueType(), "vec3s");
	EXPECT_TRUE(object->recordedMetadata("index")->member<Ostrel::Int64Data>("file_voxel_count"));
	EXPECT_EQ(object->hash(), hash);
	EXPECT_EQ(object->bound(), bound);
	EXPECT_EQ(object->fileName(), fileName);
	EXPECT_EQ(object->fileUuid(), uuid);
	EXPECT_TRUE(object->isEqualTo(twin.get()));
	// Neither close() nor the lookups refused after it count as a modification.
	EXPECT_TRUE(object->unmodifiedFromFile());

	// A copy of the closed object is closed, and equal; the unread grids hash as before.
	const VDBObjectPtr copyAfter = object->copy();
	EXPECT_TRUE(copyAfter->closed());
	EXPECT_TRUE(copyAfter->isEqualTo(twin.get()));
	EXPECT_THROW(static_cast<const VDBObject &>(*copyAfter).findGrid("velocity"), FileClosedError);
	// The insert clears the flag, so the hash now has to come from the records. The closed object,
	// its closed copy and a changed copy of the open twin must still agree.
	object->insertGrid(makeEmptyGrid("new"));
	copyAfter->insertGrid(makeEmptyGrid("new"));
	const VDBObjectPtr twinChanged = twin->copy();
	twinChanged->insertGrid(makeEmptyGrid("new"));
	EXPECT_TRUE(object->isEqualTo(twinChanged.get()));
	EXPECT_EQ(copyAfter->hash(), object->hash());

	// Closing an already closed object must do no harm. Once copyBefore is gone too, just the
	// twin's handles may remain.
	object->close();
	copyBefore.reset();
	EXPECT_GT(handlesOpen, twinHandles);
	EXPECT_EQ(openHandlesOn(fileName), twinHandles) << "the twin holds its own";
}

// In the rows expected to be false, id and name need not belong to the same type, as each is
// tested by itself.
struct InstanceCase
{
	Ostrel::TypeId typeId;
	const char *typeName;
	bool expected;
};

TEST(VDBObjectTypeTest, IdentityIsTheSameHoweverTheObjectWasMade)
{
	initializeOpenVDB();
	TemporaryDirectory directory;
	writeVDB(directory.file("one.vdb"), {makeEmptyGrid("density")});
	const Ostrel::ObjectPtr objects[] = {
	    new VDBObject,
	    new VDBObject(directory.file("one.vdb")),
	    Ostrel::Object::create(static_cast<Ostrel::TypeId>(VDBObjectTypeId)),
	    Ostrel::Object::create("OstrelVDB::VDBObject"),
	};
	for (const Ostrel::ObjectPtr &object : objects)
	{
		// The number is written out, not taken from VDBObjectTypeId, so that an accidental change
		// of that constant fails here.
		EXPECT_EQ(object->typeId(), static_cast<Ostrel::TypeId>(117000));
		EXPECT_STREQ(object->typeName(), "OstrelVDB::VDBObject");
	}
}

TEST(VDBObjectTypeTest, RegisteredWithTheTypeRegistryAndTheFactory)
{
	const Ostrel::TypeId id = static_cast<Ostrel::TypeId>(117000);
	EXPECT_EQ(Ostrel::RunTimeTyped::typeNameFromTypeId(id), "OstrelVDB::VDBObject");
	EXPECT_EQ(Ostrel::RunTimeTyped::typeIdFromTypeName("OstrelVDB::VDBObject"), id);
	EXPECT_EQ(Ostrel::RunTimeTyped::baseTypeId(id), Ostrel::VisibleRenderableTypeId);
	EXPECT_TRUE(Ostrel::Object::isType(id));
	EXPECT_TRUE(Ostrel::Object::isType("OstrelVDB::VDBObject"));

	for (const Ostrel::ObjectPtr &created : {Ostrel::Object::create(id), Ostrel::Object::create("OstrelVDB::VDBObject")})
	{
		VDBObject *object = dynamic_cast<VDBObject *>(created.get());
		ASSERT_TRUE(object);
		EXPECT_THAT(object->gridNames(), IsEmpty());
		EXPECT_EQ(object->fileName(), "");
		EXPECT_FALSE(object->unmodifiedFromFile());
	}
}

TEST(VDBObjectTypeTest, InstanceOfWalksTheWholeChainAndNothingElse)
{
	// The false rows are near misses: the neighbouring id 117001, a name in lower case, a
	// shortened name and one with a trailing space. Names must match exactly.
	const InstanceCase cases[] = {
	    {static_cast<Ostrel::TypeId>(117000), "OstrelVDB::VDBObject", true},
	    {Ostrel::VisibleRenderableTypeId, "VisibleRenderable", true},
	    {Ostrel::RenderableTypeId, "Renderable", true},
	    {Ostrel::BlindDataHolderTypeId, "BlindDataHolder", true},
	    {Ostrel::ObjectTypeId, "Object", true},
	    {static_cast<Ostrel::TypeId>(117001), "VDBScene", false},
	    {Ostrel::CompoundObjectTypeId, "CompoundObject", false},
	    {Ostrel::SceneInterfaceTypeId, "visiblerenderable", false},
	    {Ostrel::DataTypeId, "VisibleRender", false},
	    {Ostrel::InvalidTypeId, "OstrelVDB::VDBObject ", false},
	};
	VDBObjectPtr object = new VDBObject;
	for (const InstanceCase &c : cases)
	{
		EXPECT_EQ(object->isInstanceOf(c.typeId), c.expected) << c.typeId;
		EXPECT_EQ(object->isInstanceOf(c.typeName), c.expected) << c.typeName;
	}
	// The cast selects the overload taking a name; a null name must give false.
	EXPECT_FALSE(object->isInstanceOf(static_cast<const char *>(nullptr)));
}

TEST_F(VDBObjectTest, ManyThreadsMeetingOnUnreadGridsSeeOneGridAndOneHash)
{
	const std::string fileName = threeGridFile();
	const std::vector<std::string> names = {"density", "index", "velocity"};
	// hardware_concurrency() may return 0 when the number is unknown, which gives 8 threads here;
	// a machine reporting 64 gets 32.
	const unsigned threadCount = std::clamp(std::thread::hardware_concurrency(), 8u, 32u);

	// A grid is read for the first time just once per object, so each round needs new objects to
	// repeat the race.
	for (int round = 0; round < 8; ++round)
	{
		VDBObjectPtr reading = new VDBObject(fileName);
		// A changed object whose grids are still unread, so that its hash comes from the records.
		VDBObjectPtr hashing = new VDBObject(fileName);
		// Inserting and removing leaves the table as it was but clears the flag.
		hashing->insertGrid(makeEmptyGrid("scratch"));
		hashing->removeGrid("scratch");
		VDBObjectPtr reference = hashing->copy();

		// Sized before the threads start, so that no outer vector is reallocated; each thread
		// writes to its own slot t alone.
		std::vector<std::vector<openvdb::GridBase::ConstPtr>> grids(threadCount);
		std::vector<Ostrel::MurmurHash> hashes(threadCount);
		// Ints and not bools, because std::vector<bool> packs its elements into shared words and
		// neighbouring threads would race on them.
		std::vector<int> equal(threadCount, 0);
		std::atomic<bool> go(false);
		std::vector<std::thread> threads;
		for (unsigned t = 0; t < threadCount; ++t)
		{
			threads.emplace_back(
			    [&, t]
			    {
				    // Holds the threads back until all have been started, so that their first
				    // lookups overlap.
				    while (!go.load())
				    {
					    std::this_thread::yield();
				    }
				    const VDBObject &r = *reading;
				    const VDBObject &h = *hashing;
				    for (size_t i = 0; i < names.size(); ++i)
				    {
					    // Each thread starts at another name: thread 0 takes density, index,
					    // velocity, thread 1 index, velocity, density. Lookups thus collide on the
					    // same grid as well as on different grids of one file.
					    grids[t].push_back(r.findGrid(names[(i + t) % names.size()]));
				    }
				    hashes[t] = h.hash();
				    equal[t] = h.isEqualTo(reference.get());
			    });
		}
		go.store(true);
		for (std::thread &thread : threads)
		{
			// After the join the results may be read without further locking.
			thread.join();
		}

		const Ostrel::MurmurHash expected = reference->hash();
		for (unsigned t = 0; t < threadCount; ++t)
		{
			for (size_t i = 0; i < names.size(); ++i)
			{
				// Repeats the rotation to find the name behind a slot: for t = 1, slot 0 holds
				// "index".
				EXPECT_EQ(grids[t][i], static_cast<const VDBObject &>(*reading).findGrid(names[(i + t) % names.size()]));
			}
			EXPECT_EQ(hashes[t], expected);
			EXPECT_TRUE(equal[t]);
		}
		// Hashing and comparing from many threads must have worked without reading voxels.
		EXPECT_TRUE(gridIsUnread(*hashing, "density"));
	}
}

} // namespace
