// The object protocol of VDBObject: grid and object hashes byte for byte (also when grids are
// hashed in parallel, and when one fails), equality, copying, memory accounting and the refused
// save and load.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/io/io.h>
#include <openvdb/math/Maps.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "OstrelVDB/VDBObject.h"

#include "Ostrel/Archive.h"
#include "Ostrel/Exception.h"
#include "Ostrel/ObjectContexts.h"
#include "Ostrel/TypedData.h"

#include "FileHeader.h"
#include "VDBTestFiles.h"

using namespace OstrelVDB;
using namespace OstrelVDBTest;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace
{

using AllTestGridTypes = UnregisteredGridTypes<openvdb::FloatGrid, openvdb::Int32Grid>;

/// What a VDBObject inherits, on its own: same type id, same blind data handling.
class InheritedPart : public OstrelScene::VisibleRenderable
{
  public:
	OSTREL_DECLARE_OBJECT(InheritedPart, OstrelVDB::VDBObjectTypeId, "InheritedPart", OstrelScene::VisibleRenderable)

	void render(OstrelScene::Renderer *) const override {}
	Imath::Box3f bound() const override { return Imath::Box3f(); }
};

// Gives the part of VDBObject::hash() that comes before the grids. With a null argument the blind
// data is not touched; otherwise a copy of the member is stored, so the caller keeps ownership of
// what it passed.
Ostrel::MurmurHash inheritedHash(const Ostrel::Object *blindDataMember = nullptr)
{
	InheritedPart part;
	if (blindDataMember)
	{
		part.blindData()->members()["note"] = blindDataMember->copy();
	}
	return part.hash();
}

/// The grid as OpenVDB's writers serialise it, in the order the grid hash uses.
std::string serialise(const openvdb::GridBase &grid)
{
	std::ostringstream out(std::ios::out | std::ios::binary);
	openvdb::io::StreamMetadata::Ptr streamMetadata(new openvdb::io::StreamMetadata);
	// OpenVDB's writers take settings such as the compression from the stream. This attaches a
	// default set, and true applies it to the stream at once.
	openvdb::io::setStreamMetadataPtr(out, streamMetadata, true);
	// The order fixes the bytes and with them the hash. The transform goes last here, while in an
	// OpenVDB file it comes before the topology.
	grid.writeMeta(out);
	grid.writeTopology(out);
	grid.writeBuffers(out);
	grid.transform().write(out);
	// The stream refers to the local streamMetadata, so the link is cut before either goes out of
	// scope.
	openvdb::io::clearStreamMetadataPtr(out);
	return out.str();
}

/// The bytes appended in chunks of 4096, the last one holding the rest.
Ostrel::MurmurHash chunkedHash(const std::string &bytes)
{
	Ostrel::MurmurHash h;
	// Where the bytes are split matters, since two appends give another hash than one append of
	// the same bytes. For 4097 bytes the loop appends 4096 and then 1; for 8192 it appends 4096
	// twice and no empty chunk after them. An empty string appends nothing and gives the default
	// hash.
	for (size_t offset = 0; offset < bytes.size(); offset += 4096)
	{
		h.appendRaw(bytes.data() + offset, std::min<size_t>(4096, bytes.size() - offset));
	}
	return h;
}

Ostrel::MurmurHash expectedGridHash(const openvdb::GridBase &grid)
{
	return chunkedHash(serialise(grid));
}

/// A grid still to be read: its descriptor, then the name of its file and the header's UUID as
/// strings.
Ostrel::MurmurHash expectedDescriptorHash(const openvdb::GridBase &descriptor, const std::string &fileName)
{
	Ostrel::MurmurHash h = expectedGridHash(descriptor);
	h.append(fileName);
	// The UUID is read from the file as it is now. The expected value must therefore be computed
	// before a test writes that file again, or it describes another write than the one the object
	// opened.
	h.append(headerUuid(fileName));
	return h;
}

/// The transform as its writer serialises it.
std::string transformBytes(const openvdb::math::Transform &transform)
{
	// Comparing these bytes has no tolerance: a component that differs in its last bit, or -0.0 in
	// place of 0.0, counts as a difference.
	std::ostringstream out(std::ios::out | std::ios::binary);
	transform.write(out);
	return out.str();
}

/// Sets the working folder for the scope, and puts the earlier one back.
class WorkingDirectory
{
  public:
	// The earlier folder is stored by the initialiser, before the body changes it. The setting
	// belongs to the whole process, so relative names used on other threads would follow it too.
	explicit WorkingDirectory(const std::filesystem::path &path) : m_earlier(std::filesystem::current_path())
	{
		std::filesystem::current_path(path);
	}
	~WorkingDirectory() { std::filesystem::current_path(m_earlier); }
	// A copy would put the folder back a second time when it is destroyed, perhaps in the middle
	// of another scope.
	WorkingDirectory(const WorkingDirectory &) = delete;
	WorkingDirectory &operator=(const WorkingDirectory &) = delete;

  private:
	std::filesystem::path m_earlier;
};

/// The grid descriptors of a file as OpenVDB reads them, by name.
std::map<std::string, openvdb::GridBase::Ptr> descriptors(const std::string &fileName)
{
	openvdb::io::File file(fileName);
	file.open();
	std::map<std::string, openvdb::GridBase::Ptr> result;
	// The file is opened apart from the VDBObject under test, so the expected values don't come
	// from the code being checked. The grids hold metadata, transform and an empty tree. If two
	// grids had the same name, the later one would replace the earlier one in the map.
	const openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
	for (const openvdb::GridBase::Ptr &grid : *grids)
	{
		result[grid->getName()] = grid;
	}
	return result;
}

openvdb::FloatGrid::Ptr paddedGrid(size_t serialisedSize)
{
	// Even one leaf serialises to far more than these sizes: internal node tables are written whole.
	openvdb::FloatGrid::Ptr grid = makeEmptyGrid("padded");
	// The empty entry goes in before measuring, so base already counts its name, type and length
	// field. From then on each character of padding adds exactly one byte.
	grid->insertMeta("padding", openvdb::StringMetadata(""));
	const size_t base = serialise(*grid).size();
	// With base bytes measured, serialisedSize - base characters bring the total to
	// serialisedSize. The wanted size must not be below base: the unsigned subtraction would wrap
	// to a huge length and the string could not be made.
	grid->insertMeta("padding", openvdb::StringMetadata(std::string(serialisedSize - base, 'x')));
	return grid;
}

// Leaves the object with the grids it had, but no longer in the unmodified state. From then on its
// hash is built from its grids and not from its file name. The scratch grid is never read from a
// file, so the others stay unread.
void makeChanged(VDBObject &object)
{
	object.insertGrid(makeEmptyGrid("scratch"));
	object.removeGrid("scratch");
}

class VDBObjectProtocolTest : public ::testing::Test
{
  protected:
	void SetUp() override { initializeOpenVDB(); }

	// The value goes into "density" only, and it leaves topology and metadata as they are. Two
	// calls with different values therefore give files whose descriptors match, and a second call
	// with the same name writes the file anew.
	std::string twoGridFile(const std::string &name = "two.vdb", float value = 1.5f) const
	{
		const std::string fileName = m_directory.file(name);
		writeVDB(fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), value),
		                    makeBoxGrid<openvdb::Int32Grid>("index", 1.0, openvdb::Coord(-4), openvdb::Coord(-1), 7)});
		return fileName;
	}

	/// Three inserted grids of different contents.
	static VDBObjectPtr threeInsertedGrids()
	{
		// The grids differ in voxel count as well as in value and voxel size: 4 * 4 * 4 = 64 for
		// "a", 8 for "b" and 5 * 5 * 5 = 125 for "c", which also has another type.
		VDBObjectPtr object = new VDBObject;
		object->insertGrid(makeBoxGrid("a", 1.0, openvdb::Coord(0), openvdb::Coord(3), 1.0f));
		object->insertGrid(makeBoxGrid("b", 0.5, openvdb::Coord(0), openvdb::Coord(1), 2.0f));
		object->insertGrid(makeBoxGrid<openvdb::Int32Grid>("c", 2.0, openvdb::Coord(-2), openvdb::Coord(2), 3));
		return object;
	}

	TemporaryDirectory m_directory;
};

class VDBObjectChunkTest : public VDBObjectProtocolTest, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(VDBObjectChunkTest, GridHashAppendsTheSerialisationIn4096ByteChunks)
{
	const size_t size = GetParam();
	openvdb::FloatGrid::Ptr grid = paddedGrid(size);
	const std::string bytes = serialise(*grid);
	// Without the exact size, the cases would no longer sit on the chunk boundaries they are
	// about.
	ASSERT_EQ(bytes.size(), size);

	VDBObjectPtr object = new VDBObject;
	object->insertGrid(grid);
	Ostrel::MurmurHash expected = inheritedHash();
	// The grid's finished hash is appended as a hash. Appending the chunks straight to the
	// inherited part would give another value.
	expected.append(chunkedHash(bytes));
	EXPECT_EQ(object->hash(), expected);

	// Up to 4096 bytes there is just one chunk, so a single append gives the same hash and the
	// values could not differ.
	if (size > 4096)
	{
		Ostrel::MurmurHash oneAppend;
		oneAppend.appendRaw(bytes.data(), bytes.size());
		Ostrel::MurmurHash unchunked = inheritedHash();
		unchunked.append(oneAppend);
		EXPECT_NE(object->hash(), unchunked);
	}
}

// The sizes lie around the first and second chunk boundary: one short chunk, one full chunk with
// nothing after it, a full chunk and 1 byte, two full chunks, and two full chunks and 1 byte.
INSTANTIATE_TEST_SUITE_P(Sizes, VDBObjectChunkTest, ::testing::Values(4095, 4096, 4097, 8192, 8193),
                         [](const auto &info) { return "Bytes" + std::to_string(info.param); });

TEST_F(VDBObjectProtocolTest, ObjectHashIsTheInheritedPartThenEachGridHashInTableOrder)
{
	VDBObjectPtr object = threeInsertedGrids();
	object->blindData()->members()["note"] = new Ostrel::IntData(5);

	// The temporary IntDataPtr lives until the end of this statement, and inheritedHash() copies
	// the datum within it, so the raw pointer stays valid for as long as it is used.
	Ostrel::MurmurHash expected = inheritedHash(Ostrel::IntDataPtr(new Ostrel::IntData(5)).get());
	for (const std::string &name : object->gridNames())
	{
		expected.append(expectedGridHash(*static_cast<const VDBObject &>(*object).findGrid(name)));
	}
	EXPECT_EQ(object->hash(), expected);

	VDBObjectPtr empty = new VDBObject;
	// Without grids nothing follows the inherited part, not even a count of zero.
	EXPECT_EQ(empty->hash(), inheritedHash());
}

TEST_F(VDBObjectProtocolTest, UnchangedFileObjectHashesItsFileNameOnly)
{
	const std::string fileName = twoGridFile();
	VDBObjectPtr object = new VDBObject(fileName);
	Ostrel::MurmurHash expected = inheritedHash();
	// The name is appended as given, and neither the UUID nor a grid hash goes in. That is why the
	// hash works while the grid types are unregistered.
	expected.append(fileName);
	{
		AllTestGridTypes unregistered;
		EXPECT_EQ(object->hash(), expected);
	}

	// The name stands for the contents: a file rewritten under that name hashes as before.
	object.reset();
	twoGridFile("two.vdb", 4.0f);
	object = new VDBObject(fileName);
	EXPECT_EQ(object->hash(), expected);
	// The const lookups read the grids but leave the object unmodified, so the hash still comes
	// from the name although the voxels are now in memory.
	for (const std::string &name : object->gridNames())
	{
		static_cast<const VDBObject &>(*object).findGrid(name);
	}
	EXPECT_EQ(object->hash(), expected);
}

TEST_F(VDBObjectProtocolTest, ChangedFileObjectHashesUnreadGridsFromTheirDescriptors)
{
	const std::string fileName = twoGridFile();
	const auto fileDescriptors = descriptors(fileName);
	for (const auto &entry : fileDescriptors)
	{
		// Shows that a descriptor has no active voxels. The values expected below thus differ from
		// those of the grids once read, and a hash that read them would not match.
		EXPECT_EQ(entry.second->activeVoxelCount(), 0u) << entry.first;
	}

	VDBObjectPtr object = new VDBObject(fileName);
	makeChanged(*object);
	Ostrel::MurmurHash expected = inheritedHash();
	for (const std::string &name : object->gridNames())
	{
		expected.append(expectedDescriptorHash(*fileDescriptors.at(name), fileName));
	}
	{
		AllTestGridTypes unregistered;
		EXPECT_EQ(object->hash(), expected);
	}

	// Reading leaves the cached values alone, and copies carry them.
	for (const std::string &name : object->gridNames())
	{
		// The hash was taken before this loop. The read puts a grid with voxels in place of the
		// descriptor, but the cached hash must stay, or the object's value would depend on who
		// looked at it.
		EXPECT_GT(static_cast<const VDBObject &>(*object).findGrid(name)->activeVoxelCount(), 0u);
	}
	EXPECT_EQ(object->hash(), expected);
	EXPECT_EQ(object->copy()->hash(), expected);
}

TEST_F(VDBObjectProtocolTest, WritableLookupMakesTheHashComeFromTheGridAsRead)
{
	VDBObjectPtr object = new VDBObject(twoGridFile());
	object->removeGrid("index");
	// The object is not const, so this is the writable lookup even though the result is kept as a
	// pointer to const. It replaces the descriptor's hash by that of the voxels, without the file
	// name and UUID that go with an unread grid.
	openvdb::GridBase::ConstPtr grid = object->findGrid("density");
	ASSERT_TRUE(grid);
	Ostrel::MurmurHash expected = inheritedHash();
	expected.append(expectedGridHash(*grid));
	EXPECT_EQ(object->hash(), expected);
}

TEST_F(VDBObjectProtocolTest, GridHashIsCachedUntilTheGridIsHandedOutForEditing)
{
	VDBObjectPtr object = new VDBObject;
	object->insertGrid(makeBoxGrid("a", 1.0, openvdb::Coord(0), openvdb::Coord(3), 1.0f));
	// Taking the hash first fills the cache. The lookup for editing has to drop that value, or the
	// later hashes would repeat it.
	const Ostrel::MurmurHash first = object->hash();

	// Handed out for editing without a copy, since nobody else holds it.
	VDBObjectPtr unedited = object->copy();
	openvdb::GridBase::Ptr editable = object->findGrid("a");
	openvdb::gridPtrCast<openvdb::FloatGrid>(editable)->tree().setValue(openvdb::Coord(1), 3.0f);
	Ostrel::MurmurHash expected = inheritedHash();
	expected.append(expectedGridHash(*editable));
	EXPECT_EQ(object->hash(), expected);
	EXPECT_NE(object->hash(), first);
	// The copy keeps the grid as it was before the edit, so equality has to see the changed voxel.
	EXPECT_FALSE(object->isEqualTo(unedited.get()));
}

TEST_F(VDBObjectProtocolTest, HashFollowsEditsWhileTheWritableGridIsHeld)
{
	for (const bool fromFile : {false, true})
	{
		VDBObjectPtr object = fromFile ? new VDBObject(twoGridFile()) : threeInsertedGrids();
		const std::string name = fromFile ? "density" : "a";
		openvdb::FloatGrid::Ptr held = openvdb::gridPtrCast<openvdb::FloatGrid>(object->findGrid(name));
		// The hash is taken while the caller can still write through its pointer. If the object
		// kept this value, the edit on the next line would go unnoticed, since no call on the
		// object announces it.
		const Ostrel::MurmurHash before = object->hash();

		held->tree().setValue(openvdb::Coord(1), 42.0f);
		const Ostrel::MurmurHash afterEdit = object->hash();
		EXPECT_NE(afterEdit, before) << (fromFile ? "file" : "inserted");
		VDBObjectPtr copy = object->copy();
		EXPECT_TRUE(copy->isEqualTo(object.get()));

		copy.reset();

		// A second edit after a second hash: the value computed in between must not have been kept
		// either, because the pointer was still held then.
		held->tree().setValue(openvdb::Coord(2), 43.0f);
		const Ostrel::MurmurHash final = object->hash();
		EXPECT_NE(final, afterEdit);

		// Once the caller lets go, the value is kept again, and a writable lookup that only
		// looks changes nothing.
		held.reset();
		EXPECT_EQ(object->hash(), final);
		object->findGrid(name);
		EXPECT_EQ(object->hash(), final);
	}
}

TEST_F(VDBObjectProtocolTest, InsertedGridHashFollowsEditsWhileTheCallerHoldsIt)
{
	VDBObjectPtr object = new VDBObject;
	openvdb::FloatGrid::Ptr held = makeBoxGrid("a", 1.0, openvdb::Coord(0), openvdb::Coord(3), 1.0f);
	object->insertGrid(held);
	// The caller holds the grid at this moment, so the copy needs one of its own. Sharing it would
	// let the edit below reach both objects and leave them equal.
	VDBObjectPtr unedited = object->copy();
	const Ostrel::MurmurHash before = object->hash();
	EXPECT_EQ(unedited->hash(), before);

	held->tree().setValue(openvdb::Coord(1), 42.0f);
	Ostrel::MurmurHash expected = inheritedHash();
	expected.append(expectedGridHash(*held));
	EXPECT_EQ(object->hash(), expected);
	EXPECT_NE(object->hash(), before);
	EXPECT_FALSE(object->isEqualTo(unedited.get()));

	// Once the object is the only holder, the value is kept again.
	held.reset();
	EXPECT_EQ(object->hash(), expected);
}

TEST_F(VDBObjectProtocolTest, CopyIsASnapshotOfTheGridsSomebodyMayStillEdit)
{
	for (const bool inserted : {false, true})
	{
		SCOPED_TRACE(inserted ? "inserted" : "handed out by findGrid");
		VDBObjectPtr source = new VDBObject(twoGridFile());
		openvdb::FloatGrid::Ptr held;
		if (inserted)
		{
			// The inserted grid takes the place of the file's "density", with the same box and
			// value. Both passes therefore expect the same results and differ only in how the
			// caller came to hold the grid.
			held = makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.5f);
			source->insertGrid(held);
		}
		else
		{
			held = openvdb::gridPtrCast<openvdb::FloatGrid>(source->findGrid("density"));
		}
		VDBObjectPtr copy = source->copy();
		const Ostrel::MurmurHash copied = copy->hash();
		EXPECT_EQ(copied, source->hash());

		held->tree().setValue(openvdb::Coord(1), 42.0f);
		const VDBObject &constCopy = *copy;
		// 1.5 is the value from before the edit, so the copy's grid is not the one the caller
		// wrote to.
		EXPECT_EQ(openvdb::gridConstPtrCast<openvdb::FloatGrid>(constCopy.findGrid("density"))->tree().getValue(openvdb::Coord(1)), 1.5f);
		EXPECT_EQ(copy->hash(), copied);
		EXPECT_NE(source->hash(), copied);
		EXPECT_FALSE(copy->isEqualTo(source.get()));
		// Grids nobody else holds stay shared, the unread one included.
		EXPECT_EQ(copy->descriptor("index"), source->descriptor("index"));
		EXPECT_TRUE(lookupWouldRead<openvdb::Int32Grid>(*copy, "index"));
	}

	// A grid handed out and let go is shared by the copy.
	VDBObjectPtr source = new VDBObject(twoGridFile());
	// The pointer is a temporary that is gone at the end of the statement, so nobody can edit the
	// grid afterwards. Setting the name it already has leaves the contents alone.
	source->findGrid("density")->setName("density");
	VDBObjectPtr copy = source->copy();
	EXPECT_EQ(copy->descriptor("density"), source->descriptor("density"));
	EXPECT_TRUE(copy->isEqualTo(source.get()));
}

struct TransformCase
{
	const char *name;
	std::function<openvdb::math::Transform::Ptr()> make;
};

class VDBObjectExactCopyTest : public VDBObjectProtocolTest, public ::testing::WithParamInterface<TransformCase>
{
};

TEST_P(VDBObjectExactCopyTest, CopyOnWriteKeepsTheTransformBitForBit)
{
	openvdb::FloatGrid::Ptr grid = makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(3), 1.0f);
	grid->setTransform(GetParam().make());
	const std::string mapType = grid->transform().mapType();
	VDBObjectPtr source = new VDBObject;
	source->insertGrid(grid);
	// Lets go of the caller's pointer before copying. While it is held, copy() would take a
	// snapshot of the grid, and the two objects would not share the one that the writable lookup
	// is to copy.
	grid.reset();
	VDBObjectPtr copy = source->copy();

	// Shared by both objects: the writable lookup copies it.
	const openvdb::GridBase::ConstPtr original = static_cast<const VDBObject &>(*source).findGrid("density");
	const openvdb::GridBase::Ptr copied = copy->findGrid("density");
	ASSERT_NE(copied, original);
	EXPECT_EQ(copied->transform().mapType(), mapType);
	EXPECT_EQ(transformBytes(copied->transform()), transformBytes(original->transform()));
	// The map itself must not be shared, or a change made through one grid's transform could show
	// in the other.
	EXPECT_NE(copied->transform().baseMap(), original->transform().baseMap());
	EXPECT_EQ(copy->hash(), source->hash());
	EXPECT_TRUE(copy->isEqualTo(source.get()));
}

INSTANTIATE_TEST_SUITE_P(Maps, VDBObjectExactCopyTest,
                         ::testing::Values(TransformCase{"UniformScaleTranslatedByZero",
                                                         []
                                                         {
	                                                         // The translation is zero, yet the map is of the
	                                                         // kind that has one. A copy rebuilt from its matrix
	                                                         // could come out as a plain scale, with another
	                                                         // mapType() and other bytes, although it maps each
	                                                         // point alike.
	                                                         openvdb::math::Transform::Ptr t =
	                                                             openvdb::math::Transform::createLinearTransform(0.1);
	                                                         t->postTranslate(openvdb::Vec3d(0.0));
	                                                         return t;
                                                         }},
                                           TransformCase{"ScaleTranslate",
                                                         []
                                                         {
	                                                         openvdb::math::Transform::Ptr t =
	                                                             openvdb::math::Transform::createLinearTransform(0.1);
	                                                         // The scales are products such as 0.1 * 0.3, which
	                                                         // is not exact in binary. A copy that computed them
	                                                         // again in another way could differ in the last bit.
	                                                         t->postScale(openvdb::Vec3d(1.0, 0.3, 7.0));
	                                                         t->postTranslate(openvdb::Vec3d(0.1, -0.7, 3.3));
	                                                         return t;
                                                         }},
                                           TransformCase{"Affine",
                                                         []
                                                         {
	                                                         openvdb::math::Transform::Ptr t =
	                                                             openvdb::math::Transform::createLinearTransform(0.1);
	                                                         // Rotation and shear leave no pure scale and
	                                                         // translation, so the map has to be kept as a full
	                                                         // matrix.
	                                                         t->preRotate(0.3, openvdb::math::X_AXIS);
	                                                         t->postShear(0.2, openvdb::math::X_AXIS, openvdb::math::Y_AXIS);
	                                                         return t;
                                                         }},
                                           TransformCase{"Frustum",
                                                         [] {
	                                                         // A frustum transform is not linear, so a copy made
	                                                         // through one 4x4 matrix would lose its shape.
	                                                         return openvdb::math::Transform::createFrustumTransform(
	                                                             openvdb::BBoxd(openvdb::Vec3d(0.0), openvdb::Vec3d(9.0)), 0.7, 3.0, 0.1);
                                                         }}),
                         [](const auto &info) { return std::string(info.param.name); });

struct EqualityCase
{
	const char *name;
	// Makes the object to compare with from a copy of the reference.
	std::function<Ostrel::ObjectPtr(VDBObjectPtr copy)> other;
	bool equal;
};

class VDBObjectEqualityTest : public VDBObjectProtocolTest, public ::testing::WithParamInterface<EqualityCase>
{
};

TEST_P(VDBObjectEqualityTest, ComparesInheritedStateThenGridsByName)
{
	VDBObjectPtr reference = threeInsertedGrids();
	Ostrel::ObjectPtr other = GetParam().other(reference->copy());
	// Both directions of the answer are checked, so isNotEqualTo() can't drift away from
	// isEqualTo().
	EXPECT_EQ(reference->isEqualTo(other.get()), GetParam().equal);
	EXPECT_EQ(reference->isNotEqualTo(other.get()), !GetParam().equal);
}

const EqualityCase g_equalityCases[] = {
    {"Null", [](VDBObjectPtr) { return Ostrel::ObjectPtr(); }, false},
    {"OtherType", [](VDBObjectPtr) { return Ostrel::ObjectPtr(new Ostrel::CompoundObject); }, false},
    {"Copy", [](VDBObjectPtr copy) { return Ostrel::ObjectPtr(copy); }, true},
    {"OtherBlindData",
     [](VDBObjectPtr copy)
     {
	     // Only inherited state changes here; the grids are still the ones the reference has.
	     // Comparing the grids alone would find the objects equal.
	     copy->blindData()->members()["note"] = new Ostrel::IntData(1);
	     return Ostrel::ObjectPtr(copy);
     },
     false},
    {"FewerGrids",
     [](VDBObjectPtr copy)
     {
	     copy->removeGrid("b");
	     return Ostrel::ObjectPtr(copy);
     },
     false},
    {"SameCountOtherName",
     [](VDBObjectPtr copy)
     {
	     // The grid is copied out before it is removed, then renamed and put back. The count stays
	     // at three and the contents match but for the name, so comparing counts is not enough:
	     // the name "b" has to be missed.
	     openvdb::GridBase::Ptr b = copy->findGrid("b")->deepCopyGrid();
	     copy->removeGrid("b");
	     b->setName("z");
	     copy->insertGrid(b);
	     return Ostrel::ObjectPtr(copy);
     },
     false},
    {"OneGridEdited",
     [](VDBObjectPtr copy)
     {
	     // The voxel was active with 2.0 before, so topology, name and metadata stay the same and
	     // only one value differs.
	     openvdb::gridPtrCast<openvdb::FloatGrid>(copy->findGrid("b"))->tree().setValue(openvdb::Coord(0), 9.0f);
	     return Ostrel::ObjectPtr(copy);
     },
     false},
    {"EqualGridsInAnotherOrder",
     [](VDBObjectPtr copy)
     {
	     // The grids are deep copies in a new object, so they can't be found equal by pointer.
	     // They match by name and content, and the order in which they were inserted does not
	     // count.
	     VDBObjectPtr reordered = new VDBObject;
	     for (const char *name : {"c", "a", "b"})
	     {
		     reordered->insertGrid(copy->findGrid(name)->deepCopyGrid());
	     }
	     return Ostrel::ObjectPtr(reordered);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, VDBObjectEqualityTest, ::testing::ValuesIn(g_equalityCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VDBObjectProtocolTest, ObjectsFromOneFileAreEqualWithoutReading)
{
	const std::string fileName = twoGridFile();
	VDBObjectPtr first = new VDBObject(fileName);
	VDBObjectPtr second = new VDBObject(fileName);
	// Both objects are open before the types are taken out of the registry. Comparing and hashing
	// then have to do without creating a grid from the file.
	AllTestGridTypes unregistered;
	EXPECT_TRUE(first->isEqualTo(second.get()));
	EXPECT_EQ(first->hash(), second->hash());
	EXPECT_TRUE(VDBObjectPtr(new VDBObject)->isEqualTo(VDBObjectPtr(new VDBObject).get()));
}

TEST_F(VDBObjectProtocolTest, EqualDescriptorsOfDifferentFilesNeverCompareEqual)
{
	// Two frames of a fixed-domain simulation: the same topology and metadata, other values.
	const std::string oneName = twoGridFile("one.vdb", 1.0f), twoName = twoGridFile("two.vdb", 2.0f);
	// Proves the premise: the descriptors are equal byte for byte, so the file name and UUID are
	// what is left to tell the unread grids apart.
	ASSERT_EQ(expectedGridHash(*descriptors(oneName).at("density")), expectedGridHash(*descriptors(twoName).at("density")));

	VDBObjectPtr one = new VDBObject(oneName), two = new VDBObject(twoName);
	// The stages build on one another. The objects are first compared as opened, then through the
	// hashes of unread grids, and last with the voxels in memory while the hashes from the second
	// stage may still be cached.
	for (const char *stage : {"unchanged", "changed", "read"})
	{
		if (std::string(stage) == "changed")
		{
			makeChanged(*one);
			makeChanged(*two);
		}
		else if (std::string(stage) == "read")
		{
			for (const std::string &name : one->gridNames())
			{
				static_cast<const VDBObject &>(*one).findGrid(name);
				static_cast<const VDBObject &>(*two).findGrid(name);
			}
		}
		EXPECT_FALSE(one->isEqualTo(two.get())) << stage;
		EXPECT_NE(one->hash(), two->hash()) << stage;
	}

	// Of one file, they compare equal without reading.
	VDBObjectPtr again = new VDBObject(oneName);
	makeChanged(*again);
	VDBObjectPtr fresh = new VDBObject(oneName);
	makeChanged(*fresh);
	// The descriptors, the file name and the UUID all match here, so the hashes of the unread
	// grids agree and no voxel is needed to tell.
	EXPECT_TRUE(again->isEqualTo(fresh.get()));
	EXPECT_EQ(again->hash(), fresh->hash());
}

// One name that led to two writes: the same relative name opened from two folders, and a file
// replaced by rename between two opens.
struct SameNameCase
{
	const char *name;
	// Opens two objects by the name "frame.vdb", of a write with 1.0 and one with 2.0 in every voxel.
	std::function<std::pair<VDBObjectPtr, VDBObjectPtr>(const TemporaryDirectory &,
	                                                    const std::function<void(const std::string &, float)> &)>
	    open;
};

class VDBObjectSameNameTest : public VDBObjectProtocolTest, public ::testing::WithParamInterface<SameNameCase>
{
};

TEST_P(VDBObjectSameNameTest, DescriptorsOfTwoWritesNeverCompareEqual)
{
	// Writes the same two grids as twoGridFile(), but to the name exactly as given, so that a case
	// can pass a relative one.
	const auto write = [this](const std::string &fileName, float value)
	{
		writeVDB(fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), value),
		                    makeBoxGrid<openvdb::Int32Grid>("index", 1.0, openvdb::Coord(-4), openvdb::Coord(-1), 7)});
	};
	auto [one, two] = GetParam().open(m_directory, write);
	// The object keeps the relative name as it was given. A name made absolute would already tell
	// the two folders apart, and the case would no longer be about equal names.
	ASSERT_EQ(one->fileName(), "frame.vdb");
	ASSERT_EQ(two->fileName(), one->fileName());
	EXPECT_NE(one->fileUuid(), two->fileUuid());

	// Unchanged, both hash their file name as given, as the host's reload by name expects.
	EXPECT_EQ(one->hash(), two->hash());
	// Equal hashes are not enough for equality: the objects hash alike by their name, but they
	// come from writes with different UUIDs.
	EXPECT_FALSE(one->isEqualTo(two.get()));
	for (const char *stage : {"changed", "read"})
	{
		if (std::string(stage) == "changed")
		{
			makeChanged(*one);
			makeChanged(*two);
		}
		else
		{
			// The working folder is the earlier one again by now, so "frame.vdb" no longer leads
			// to the files these objects were opened from.
			for (const std::string &name : one->gridNames())
			{
				static_cast<const VDBObject &>(*one).findGrid(name);
				static_cast<const VDBObject &>(*two).findGrid(name);
			}
		}
		EXPECT_FALSE(one->isEqualTo(two.get())) << stage;
		EXPECT_NE(one->hash(), two->hash()) << stage;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, VDBObjectSameNameTest,
                         ::testing::Values(SameNameCase{"RelativeNameFromTwoFolders",
                                                        [](const TemporaryDirectory &directory, const auto &write)
                                                        {
	                                                        std::filesystem::create_directory(directory.path() / "a");
	                                                        std::filesystem::create_directory(directory.path() / "b");
	                                                        write((directory.path() / "a" / "frame.vdb").string(), 1.0f);
	                                                        write((directory.path() / "b" / "frame.vdb").string(), 2.0f);
	                                                        VDBObjectPtr one, two;
	                                                        {
		                                                        // The block ends right after the open, which puts
		                                                        // the earlier folder back before the second one is
		                                                        // entered. The files were written by full path, so
		                                                        // no folder was needed for that.
		                                                        WorkingDirectory in(directory.path() / "a");
		                                                        one = new VDBObject("frame.vdb");
	                                                        }
	                                                        {
		                                                        WorkingDirectory in(directory.path() / "b");
		                                                        two = new VDBObject("frame.vdb");
	                                                        }
	                                                        return std::make_pair(one, two);
                                                        }},
                                           SameNameCase{"ReplacedByRenameBetweenOpens",
                                                        [](const TemporaryDirectory &directory, const auto &write)
                                                        {
	                                                        // Stays in force for the whole case, because the
	                                                        // writes, the opens and the rename use bare names.
	                                                        WorkingDirectory in(directory.path());
	                                                        write("frame.vdb", 1.0f);
	                                                        VDBObjectPtr one = new VDBObject("frame.vdb");
	                                                        write("next.vdb", 2.0f);
	                                                        // The rename puts another file under the name while
	                                                        // the first object is still alive. Writing over
	                                                        // "frame.vdb" in place would instead change the file
	                                                        // that object had opened.
	                                                        std::filesystem::rename("next.vdb", "frame.vdb");
	                                                        VDBObjectPtr two = new VDBObject("frame.vdb");
	                                                        return std::make_pair(one, two);
                                                        }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VDBObjectProtocolTest, HashValuesArePinned)
{
	// Stored cache keys depend on these: a change of OpenVDB's serialisation, of the chunking or of
	// the way hashes are combined must show here, not re-key every cache in silence.
	VDBObjectPtr object = new VDBObject;
	object->insertGrid(makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.5f));
	object->insertGrid(makeBoxGrid<openvdb::Int32Grid>("index", 1.0, openvdb::Coord(-4), openvdb::Coord(-1), 7));
	const VDBObject &constObject = *object;
	// These two values come from the test's own helpers and pin OpenVDB's serialisation and the
	// chunking. The pair in the loop below adds the inherited part and the way hashes are
	// combined, so the set that fails tells where a change lies.
	EXPECT_EQ(expectedGridHash(*constObject.findGrid("density")).toString(), "b1ebbec46da432a00a86033d2575be6c");
	EXPECT_EQ(expectedGridHash(*constObject.findGrid("index")).toString(), "c25ac3d31c86db8ac8b6c44f0c44cccd");
	for (const auto &[name, golden] : {std::pair<std::string, std::string>{"density", "d420cd86d064fa6c15a7c665592cf78f"},
	                                   {"index", "5cb9a2b781a2106f7578e2c68805c657"}})
	{
		// One grid per object, so the order of the table has no part in the pinned values.
		VDBObjectPtr single = new VDBObject;
		single->insertGrid(constObject.findGrid(name)->deepCopyGrid());
		EXPECT_EQ(single->hash().toString(), golden) << name;
	}
}

TEST_F(VDBObjectProtocolTest, CopyKeepsTheSourcesOrderFileAndFlag)
{
	VDBObjectPtr source = new VDBObject(twoGridFile());
	// Two grids of the file and 40 more make 42. Removing every third of the 40, from 0 to 39,
	// takes 14 away and leaves 28. The order after such a history may differ from that of a table
	// filled afresh, and the hash depends on it, so a copy has to take over the order itself.
	for (int i = 0; i < 40; ++i)
	{
		source->insertGrid(makeBoxGrid("grid" + std::to_string(i), 1.0, openvdb::Coord(0), openvdb::Coord(i % 4), float(i)));
	}
	for (int i = 0; i < 40; i += 3)
	{
		source->removeGrid("grid" + std::to_string(i));
	}
	VDBObjectPtr copy = source->copy();
	EXPECT_EQ(copy->gridNames(), source->gridNames());
	EXPECT_EQ(copy->fileName(), source->fileName());
	EXPECT_EQ(copy->unmodifiedFromFile(), source->unmodifiedFromFile());
	EXPECT_TRUE(copy->isEqualTo(source.get()));
	EXPECT_EQ(copy->hash(), source->hash());

	VDBObjectPtr unchanged = new VDBObject(twoGridFile("other.vdb"));
	VDBObjectPtr unchangedCopy = unchanged->copy();
	EXPECT_TRUE(unchangedCopy->unmodifiedFromFile());
	EXPECT_EQ(unchangedCopy->hash(), unchanged->hash());
}

TEST_F(VDBObjectProtocolTest, CopyFromItselfOrFromAnotherTypeKeepsTheTable)
{
	VDBObjectPtr object = threeInsertedGrids();
	const std::vector<std::string> names = object->gridNames();
	const Ostrel::MurmurHash before = object->hash();
	Ostrel::Object::CopyContext context;
	// Source and target are one object here. Emptying the table before filling it from the source
	// would lose the grids.
	object->copyFrom(object.get(), &context);
	EXPECT_EQ(object->gridNames(), names);
	EXPECT_EQ(object->hash(), before);

	Ostrel::CompoundObjectPtr other = new Ostrel::CompoundObject;
	// A CompoundObject has no grids to give, so the table has to stay as it is and not be emptied.
	object->copyFrom(other.get(), &context);
	EXPECT_EQ(object->gridNames(), names);

	// Without a context, the blind data is copied within the call.
	object->blindData()->members()["note"] = new Ostrel::IntData(2);
	VDBObjectPtr target = new VDBObject;
	target->copyFrom(object.get(), nullptr);
	EXPECT_TRUE(target->isEqualTo(object.get()));
}

TEST_F(VDBObjectProtocolTest, MemoryUsageCountsDescriptorsWithoutReadingAndSharedGridsOnce)
{
	const std::string fileName = twoGridFile();
	const size_t inherited = InheritedPart().memoryUsage();
	size_t descriptorBytes = 0;
	for (const auto &entry : descriptors(fileName))
	{
		descriptorBytes += entry.second->memUsage();
	}

	VDBObjectPtr object = new VDBObject(fileName);
	{
		AllTestGridTypes unregistered;
		EXPECT_EQ(object->memoryUsage(), inherited + descriptorBytes);
	}

	VDBObjectPtr copy = object->copy();
	Ostrel::Object::MemoryAccumulator accumulator;
	object->memoryUsage(accumulator);
	const size_t alone = accumulator.total();
	copy->memoryUsage(accumulator);
	// Both objects report to the same accumulator. The grids they share were counted with the
	// first, so the second adds only its inherited part.
	EXPECT_EQ(accumulator.total(), alone + inherited);

	openvdb::GridBase::ConstPtr read = static_cast<const VDBObject &>(*object).findGrid("density");
	// After the read, the grid with its voxels takes the place of its descriptor in the sum, while
	// "index" still counts as a descriptor.
	EXPECT_EQ(object->memoryUsage(), inherited + descriptorBytes - descriptors(fileName).at("density")->memUsage() + read->memUsage());
}

TEST_F(VDBObjectProtocolTest, SaveAndLoadAreRefusedAfterTheInheritedStateIsHandled)
{
	VDBObjectPtr object = new VDBObject(twoGridFile());
	object->blindData()->members()["note"] = new Ostrel::IntData(3);

	Ostrel::ArchivePtr archive = new Ostrel::Archive;
	// The inherited part is written before the exception is thrown, so the archive is left holding
	// an entry without grids. The checks below look at what it contains.
	EXPECT_THAT([&] { object->save(archive.get(), "volume"); }, ThrowsMessage<Ostrel::NotImplementedException>(StrEq("VDBObject::save")));
	Ostrel::ConstArchivePtr directory = static_cast<const Ostrel::Archive &>(*archive).subdirectory("volume");
	ASSERT_TRUE(directory);
	EXPECT_EQ(directory->read<std::string>("typeName"), "OstrelVDB::VDBObject");
	EXPECT_TRUE(directory->hasSubdirectory("Object"));
	ASSERT_TRUE(directory->hasSubdirectory("BlindDataHolder"));
	EXPECT_TRUE(directory->subdirectory("BlindDataHolder")->hasSubdirectory("blindData"));

	VDBObjectPtr loaded = new VDBObject;
	EXPECT_THAT([&] { loaded->load(Ostrel::Object::LoadContextPtr(new Ostrel::Object::LoadContext(directory))); },
	            ThrowsMessage<Ostrel::NotImplementedException>(StrEq("VDBObject::load")));
	// The blind data is already in place when load() throws, so the object is left partly loaded.
	const Ostrel::IntData *note = loaded->blindData()->member<Ostrel::IntData>("note");
	ASSERT_TRUE(note);
	EXPECT_EQ(note->readable(), 3);

	// The static load() makes the object from the type name in the archive. The exception has to
	// pass through it with its message unchanged.
	EXPECT_THAT([&] { Ostrel::Object::load(archive.get(), "volume"); },
	            ThrowsMessage<Ostrel::NotImplementedException>(StrEq("VDBObject::load")));
}

/// Thrown by UnwritableMetadata; no other code throws it, so catching it proves it passed unchanged.
class UnwritableError : public std::runtime_error
{
  public:
	using std::runtime_error::runtime_error;
};

/// A metadata entry that refuses to be written, which makes hashing its grid fail.
class UnwritableMetadata : public openvdb::Metadata
{
  public:
	explicit UnwritableMetadata(std::string message) : m_message(std::move(message)) {}

	openvdb::Name typeName() const override { return "unwritable"; }
	// insertMeta() stores a copy and not the object passed in, so the message has to travel with
	// the copy.
	openvdb::Metadata::Ptr copy() const override { return openvdb::Metadata::Ptr(new UnwritableMetadata(m_message)); }
	void copy(const openvdb::Metadata &other) override { m_message = static_cast<const UnwritableMetadata &>(other).m_message; }
	std::string str() const override { return m_message; }
	bool asBool() const override { return true; }
	openvdb::Index32 size() const override { return 0; }

  protected:
	void readValue(std::istream &, openvdb::Index32) override {}
	// Thrown while the grid is being serialised, so the hash of that grid is left half done and
	// must not be cached.
	void writeValue(std::ostream &) const override { throw UnwritableError(m_message); }

  private:
	std::string m_message;
};

/// Where threads writing MeetingMetadata meet.
struct MeetingPoint
{
	// Guards the thread set and gaveUp, which the writers change while running at the same time.
	std::mutex mutex;
	std::condition_variable arrived;
	std::set<std::thread::id> threads;
	bool gaveUp = false;
};

/// A metadata entry whose writer waits (for a while at most) until writers on two threads have
/// met: grids carrying it are all hashed on one thread only if hashing is sequential.
class MeetingMetadata : public openvdb::Metadata
{
  public:
	// The point is not owned, and the copies a grid makes of its entry share it. It must outlive
	// each grid that carries the entry.
	explicit MeetingMetadata(MeetingPoint *point) : m_point(point) {}

	openvdb::Name typeName() const override { return "meeting"; }
	openvdb::Metadata::Ptr copy() const override { return openvdb::Metadata::Ptr(new MeetingMetadata(m_point)); }
	void copy(const openvdb::Metadata &other) override { m_point = static_cast<const MeetingMetadata &>(other).m_point; }
	std::string str() const override { return "meeting"; }
	bool asBool() const override { return true; }
	openvdb::Index32 size() const override { return 0; }

  protected:
	void readValue(std::istream &, openvdb::Index32) override {}
	void writeValue(std::ostream &) const override
	{
		std::unique_lock<std::mutex> lock(m_point->mutex);
		// The thread enters itself before waiting, so the second one to arrive makes the count 2
		// and wakes the first. Waiting releases the mutex, which is what lets the second thread
		// in. Once two have met, the condition holds at once and later writers pass without a
		// pause.
		m_point->threads.insert(std::this_thread::get_id());
		m_point->arrived.notify_all();
		// Waiting once is enough: a sequential hash then fails after one wait, not after one per grid.
		if (!m_point->gaveUp && !m_point->arrived.wait_for(lock, std::chrono::seconds(10), [this] { return m_point->threads.size() >= 2; }))
		{
			m_point->gaveUp = true;
		}
	}

  private:
	MeetingPoint *m_point;
};

constexpr int g_manyGridCount = 64;

std::string manyGridName(int i)
{
	return "grid" + std::to_string(i);
}

/// Grids of different types, sizes, voxel sizes and values.
openvdb::GridPtrVec manyGrids(int count = g_manyGridCount)
{
	openvdb::GridPtrVec grids;
	for (int i = 0; i < count; ++i)
	{
		// For i = 7 this gives a voxel size of 0.25 * (1 + 1) = 0.5 and a box from -2 to 7, which
		// is 1000 voxels, in an Int32Grid since 7 % 4 is 3. For i = 0 it is a single voxel of
		// value 0.
		const double voxelSize = 0.25 * (1 + i % 3);
		const openvdb::Coord min(-(i % 5)), max(i % 9);
		if (i % 4 == 3)
		{
			grids.push_back(makeBoxGrid<openvdb::Int32Grid>(manyGridName(i), voxelSize, min, max, i));
		}
		else
		{
			grids.push_back(makeBoxGrid(manyGridName(i), voxelSize, min, max, float(i)));
		}
	}
	return grids;
}

// The vector of grids is gone when the loop ends, which leaves the object as the only holder. That
// matters to the tests below, since the hash of a grid somebody else holds is not kept.
VDBObjectPtr manyInsertedGrids(int count = g_manyGridCount)
{
	VDBObjectPtr object = new VDBObject;
	for (const openvdb::GridBase::Ptr &grid : manyGrids(count))
	{
		object->insertGrid(grid);
	}
	return object;
}

/// The inherited part, then the hash of each grid in gridNames() order, computed here one by one.
Ostrel::MurmurHash sequentialComposition(const VDBObject &object, size_t gridCount = std::numeric_limits<size_t>::max())
{
	Ostrel::MurmurHash expected = inheritedHash();
	const std::vector<std::string> names = object.gridNames();
	// gridCount cuts the composition short: 9 takes the first nine grids of the table, 0 leaves
	// the inherited part alone, and the default takes the whole table. The grids are serialised
	// here, so one that refuses to be written must lie beyond the count.
	for (size_t i = 0; i < std::min(gridCount, names.size()); ++i)
	{
		expected.append(expectedGridHash(*object.findGrid(names[i])));
	}
	return expected;
}

/// Hands the grid out for editing, which drops its cached hash, and changes a voxel.
void editGrid(VDBObject &object, const std::string &name)
{
	openvdb::GridBase::Ptr grid = object.findGrid(name);
	// The cast gives null for a grid of another type, which sends the Int32Grids to the other
	// branch.
	if (openvdb::FloatGrid::Ptr floatGrid = openvdb::gridPtrCast<openvdb::FloatGrid>(grid))
	{
		// The boxes of manyGrids() end at 8 or below, so coordinate 20 lies outside them and the
		// edit adds an active voxel whatever the grid held before.
		floatGrid->tree().setValue(openvdb::Coord(20), 1.0f);
	}
	else
	{
		openvdb::gridPtrCast<openvdb::Int32Grid>(grid)->tree().setValue(openvdb::Coord(20), 1);
	}
}

struct ParallelHashCase
{
	const char *name;
	// Table positions (in gridNames() order) whose grids are edited after a first hash; none
	// means no first hash, so that every grid is to be computed.
	std::vector<size_t> edited;
};

// Without this, GoogleTest would print the parameter as raw bytes, including pointers that change
// from run to run.
void PrintTo(const ParallelHashCase &c, std::ostream *os)
{
	*os << c.name;
}

class VDBObjectParallelHashTest : public VDBObjectProtocolTest, public ::testing::WithParamInterface<ParallelHashCase>
{
};

TEST_P(VDBObjectParallelHashTest, ValueIsTheInheritedPartThenEachGridHashInTableOrder)
{
	VDBObjectPtr object = manyInsertedGrids();
	if (!GetParam().edited.empty())
	{
		// Fills the cache of each grid. The edits then drop just the chosen ones, so the next hash
		// has to mix kept and newly computed values in the right order.
		object->hash();
		const std::vector<std::string> names = object->gridNames();
		for (size_t position : GetParam().edited)
		{
			editGrid(*object, names[position]);
		}
	}

	const Ostrel::MurmurHash expected = sequentialComposition(*object);
	Ostrel::MurmurHash h;
	// This overload appends to a hash the caller owns. The call after it returns the value and
	// finds the grids already cached, so both routes have to agree.
	object->hash(h);
	EXPECT_EQ(h, expected);
	EXPECT_EQ(object->hash(), expected);
	{
		// Limits TBB to one thread until the end of the block. New objects are made for it,
		// because the one above has its hashes cached and would compute nothing. The two calls
		// build grids of equal contents, so their values can be compared.
		const tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
		EXPECT_EQ(manyInsertedGrids()->hash(), sequentialComposition(*manyInsertedGrids()));
	}
}

// The numbers are positions in gridNames() and not the numbers in the grids' names. They leave
// none cached, all but one, all but the two at the ends of the table, and all but 21 spread over
// it.
const ParallelHashCase g_parallelHashCases[] = {
    {"EveryGridToCompute", {}},
    {"OneGridToCompute", {17}},
    {"TwoGridsToCompute", {0, g_manyGridCount - 1}},
    {"EveryThirdGridToCompute", {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46, 49, 52, 55, 58, 61}},
};

INSTANTIATE_TEST_SUITE_P(Cases, VDBObjectParallelHashTest, ::testing::ValuesIn(g_parallelHashCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VDBObjectProtocolTest, ParallelHashOfUnreadGridsReadsNothing)
{
	const std::string fileName = m_directory.file("many.vdb");
	writeVDB(fileName, manyGrids());
	VDBObjectPtr object = new VDBObject(fileName);
	makeChanged(*object);

	const auto fileDescriptors = descriptors(fileName);
	Ostrel::MurmurHash expected = inheritedHash();
	for (const std::string &name : object->gridNames())
	{
		expected.append(expectedDescriptorHash(*fileDescriptors.at(name), fileName));
	}
	// Comes after descriptors(), which needs the registered types to create its grids. From here
	// on, creating one of the file's grids would fail.
	AllTestGridTypes unregistered;
	EXPECT_EQ(object->hash(), expected);
}

TEST_F(VDBObjectProtocolTest, CallersOnSeveralThreadsGetOneParallelHash)
{
	// Few grids, so that it also runs under ThreadSanitizer, which sees inside the hash's tasks.
	for (int round = 0; round < 4; ++round)
	{
		VDBObjectPtr object = manyInsertedGrids(16);
		// Computed outside the object, so its cache is still empty when the threads start and they
		// meet while the hashes are being made.
		const Ostrel::MurmurHash expected = sequentialComposition(*object);
		// Sized before the threads start and not changed after that, so the references they hold
		// stay valid. Each thread writes to its own element.
		std::vector<Ostrel::MurmurHash> hashes(8);
		std::vector<std::thread> threads;
		for (Ostrel::MurmurHash &h : hashes)
		{
			threads.emplace_back([&object, &h] { static_cast<const VDBObject &>(*object).hash(h); });
		}
		for (std::thread &thread : threads)
		{
			thread.join();
		}
		for (const Ostrel::MurmurHash &h : hashes)
		{
			EXPECT_EQ(h, expected);
		}
	}
}

TEST_F(VDBObjectProtocolTest, GridsAreHashedOnSeveralThreads)
{
	// A single thread can't meet another: the first writer would wait its ten seconds and the test
	// would fail for want of a second one.
	if (tbb::this_task_arena::max_concurrency() < 2)
	{
		GTEST_SKIP() << "TBB has a single thread here";
	}
	// Declared before the object and so destroyed after it, since the grids' entries point to it.
	MeetingPoint point;
	VDBObjectPtr object = new VDBObject;
	for (openvdb::GridBase::Ptr grid : manyGrids())
	{
		grid->insertMeta("meeting", MeetingMetadata(&point));
		object->insertGrid(grid);
	}
	object->hash();
	EXPECT_GE(point.threads.size(), 2u);
}

struct FailingHashCase
{
	const char *name;
	// Table positions (in gridNames() order) whose grids cannot be written.
	std::vector<size_t> failing;
	// Hash first, so that only the failing grids are left to compute.
	bool othersCached;
};

void PrintTo(const FailingHashCase &c, std::ostream *os)
{
	*os << c.name;
}

class VDBObjectFailingHashTest : public VDBObjectProtocolTest, public ::testing::WithParamInterface<FailingHashCase>
{
};

TEST_P(VDBObjectFailingHashTest, FirstFailureInTableOrderPassesAfterTheGridsBeforeIt)
{
	VDBObjectPtr object = manyInsertedGrids();
	if (GetParam().othersCached)
	{
		object->hash();
	}
	const std::vector<std::string> names = object->gridNames();
	for (size_t position : GetParam().failing)
	{
		// The writable lookup drops the cached hash, so the failing grid is computed again even
		// when the others are cached. Its name goes into the message, which lets the exception
		// tell which grid it came from.
		object->findGrid(names[position])->insertMeta("broken", UnwritableMetadata("cannot write " + names[position]));
	}
	// The positions need not be sorted: of 50, 9, 33 and 10 the first in the table is 9. The hash
	// must then hold the inherited part and the grids 0 to 8, whichever grid failed first in time
	// on another thread.
	const size_t first = *std::min_element(GetParam().failing.begin(), GetParam().failing.end());
	const Ostrel::MurmurHash expected = sequentialComposition(*object, first);
	const std::string message = "cannot write " + names[first];

	// Twice: the second time finds whatever the first left cached past the failure.
	for (int attempt = 0; attempt < 2; ++attempt)
	{
		Ostrel::MurmurHash h;
		// The result is checked after the exception as well. The hash passed in keeps what was
		// appended before the failing grid and nothing from the grids after it, even if those were
		// computed.
		EXPECT_THAT([&] { static_cast<const VDBObject &>(*object).hash(h); }, ThrowsMessage<UnwritableError>(StrEq(message)));
		EXPECT_EQ(h, expected) << "attempt " << attempt;
	}

	// Removing the entry gives the grids their earlier contents. The object then has to hash as if
	// no attempt had failed, with nothing left over from the grids that could not be written.
	for (size_t position : GetParam().failing)
	{
		object->findGrid(names[position])->removeMeta("broken");
	}
	EXPECT_EQ(object->hash(), sequentialComposition(*object));
}

// The last two rows cache the others first, so one or two grids are left to compute. With 45 and 5
// the failure reported is that of 5, although it is listed second.
const FailingHashCase g_failingHashCases[] = {
    {"FirstGrid", {0}, false},
    {"MiddleGrid", {g_manyGridCount / 2}, false},
    {"LastGrid", {g_manyGridCount - 1}, false},
    {"SeveralGrids", {50, 9, 33, 10}, false},
    {"OnlyGridToCompute", {20}, true},
    {"BothGridsToCompute", {45, 5}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, VDBObjectFailingHashTest, ::testing::ValuesIn(g_failingHashCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
