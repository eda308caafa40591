// VDBObject's grid and file metadata as framework data, the file's identifier, and its world bound.
#include <filesystem>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OstrelVDB/VDBObject.h"

#include "Ostrel/CapturingMessageHandler.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/TypedData.h"

#include "FileHeader.h"
#include "VDBTestFiles.h"

using namespace OstrelVDB;
using namespace OstrelVDBTest;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAreArray;

namespace
{

using FloatGrids = UnregisteredGridTypes<openvdb::FloatGrid>;

std::vector<std::string> memberNames(const Ostrel::CompoundObject &compound)
{
	std::vector<std::string> result;
	for (const auto &member : compound.members())
	{
		result.push_back(member.first.string());
	}
	return result;
}

// Checks the level and context of each message on the way and returns the texts in the order they
// were handled. The checks are EXPECTs, so a wrong level or context fails the calling test without
// cutting the list short.
std::vector<std::string> messageTexts(const Ostrel::CapturingMessageHandler &handler)
{
	std::vector<std::string> result;
	for (const auto &message : handler.messages())
	{
		EXPECT_EQ(message.level, Ostrel::MessageHandler::Level(1));
		EXPECT_EQ(message.context, "VDBObject::metadata");
		result.push_back(message.message);
	}
	return result;
}

bool gridIsUnread(const VDBObject &object, const std::string &name)
{
	return lookupWouldRead<openvdb::FloatGrid>(object, name);
}

// Compares exactly, with no tolerance. That works because the finite bounds expected here, such as
// -0.25 or 4.75, are sums of powers of two with exact float values, and the limits of the empty
// box are floats themselves.
void expectBox(const Imath::Box3f &box, const Imath::V3f &min, const Imath::V3f &max)
{
	for (int axis = 0; axis < 3; ++axis)
	{
		EXPECT_EQ(box.min[axis], min[axis]) << "min, axis " << axis;
		EXPECT_EQ(box.max[axis], max[axis]) << "max, axis " << axis;
	}
}

// An empty Imath box has its min at +g_largest and its max at -g_largest on each axis. Uniting it
// with another box gives that other box, so it works both as the start of a union and as the
// result when no grid adds anything.
const float g_largest = std::numeric_limits<float>::max();

class VDBObjectMetadataTest : public ::testing::Test
{
  protected:
	void SetUp() override { initializeOpenVDB(); }

	TemporaryDirectory m_directory;
};

// Holds functions instead of finished objects: the case table is built during static
// initialisation, before SetUp() has run, while metadata() and expected() are called in the test
// body.
struct ConversionCase
{
	const char *name;
	std::function<openvdb::Metadata::Ptr()> metadata;
	// Null when the kind is not converted.
	std::function<Ostrel::ObjectPtr()> expected;
	const char *vdbTypeName;
};

class VDBObjectConversionTest : public VDBObjectMetadataTest, public ::testing::WithParamInterface<ConversionCase>
{
};

TEST_P(VDBObjectConversionTest, EntryBecomesItsFrameworkDatumOrOneWarning)
{
	const ConversionCase &c = GetParam();
	openvdb::FloatGrid::Ptr grid = makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f);
	grid->insertMeta("entry", *c.metadata());
	const std::string fileName = m_directory.file("entry.vdb");
	// The last argument leaves out the file statistics. With them, the compound would hold further
	// members such as file_bbox_min, and the exact name lists below would not match.
	writeVDB(fileName, {grid}, openvdb::MetaMap(), false);

	VDBObjectPtr object = new VDBObject(fileName);
	auto handler = std::make_shared<Ostrel::CapturingMessageHandler>();
	Ostrel::CompoundObjectPtr result;
	{
		Ostrel::MessageHandler::Scope scope(handler);
		result = object->metadata("density");
	}
	ASSERT_TRUE(result);
	// OpenVDB keeps a grid's name as a metadata entry too, so "name" stands beside the tested
	// entry even when that entry is dropped.
	const Ostrel::StringData *name = result->member<Ostrel::StringData>("name");
	ASSERT_TRUE(name);
	EXPECT_EQ(name->readable(), "density");

	if (c.expected)
	{
		EXPECT_THAT(memberNames(*result), UnorderedElementsAreArray({"entry", "name"}));
		const Ostrel::ObjectPtr expected = c.expected();
		const auto it = result->members().find("entry");
		ASSERT_NE(it, result->members().end());
		EXPECT_STREQ(it->second->typeName(), expected->typeName());
		EXPECT_TRUE(it->second->isEqualTo(expected.get()));
		EXPECT_THAT(messageTexts(*handler), IsEmpty());
	}
	else
	{
		EXPECT_THAT(memberNames(*result), ElementsAre("name"));
		EXPECT_THAT(messageTexts(*handler), ElementsAre(std::string("'entry' has unsupported metadata type: '") + c.vdbTypeName + "'"));
	}
}

// T has to be given for the string row: deduced from "some text" it would be a character array and
// not std::string. The value is captured by copy, so each call builds a new metadata object from
// it.
template <typename T> std::function<openvdb::Metadata::Ptr()> meta(const T &value)
{
	return [value] { return openvdb::Metadata::Ptr(new openvdb::TypedMetadata<T>(value)); };
}

template <typename DataT> std::function<Ostrel::ObjectPtr()> data(typename DataT::ValueType value)
{
	return [value] { return Ostrel::ObjectPtr(new DataT(value)); };
}

// Some values would show a narrowing: 5000000000 is above the int32 maximum of 2147483647, and
// 1e300 is beyond the float range. A nullptr becomes an empty std::function, which tests as false
// and sends the row to the warning branch.
const ConversionCase g_conversionCases[] = {
    {"String", meta<std::string>("some text"), data<Ostrel::StringData>("some text"), "string"},
    {"Int64BeyondInt32", meta<int64_t>(5000000000), data<Ostrel::Int64Data>(5000000000), "int64"},
    {"Int32", meta<int32_t>(-7), data<Ostrel::IntData>(-7), "int32"},
    {"Float", meta<float>(0.1f), data<Ostrel::FloatData>(0.1f), "float"},
    {"Double", meta<double>(1e300), data<Ostrel::DoubleData>(1e300), "double"},
    {"BoolTrue", meta<bool>(true), data<Ostrel::BoolData>(true), "bool"},
    {"BoolFalse", meta<bool>(false), data<Ostrel::BoolData>(false), "bool"},
    {"Vec3i", meta<openvdb::Vec3i>(openvdb::Vec3i(1, -2, 3)), data<Ostrel::V3iData>(Imath::V3i(1, -2, 3)), "vec3i"},
    {"Vec3sUnsupported", meta<openvdb::Vec3s>(openvdb::Vec3s(1, 2, 3)), nullptr, "vec3s"},
    {"Mat4dUnsupported", meta<openvdb::Mat4d>(openvdb::Mat4d::identity()), nullptr, "mat4d"},
    {"Vec3dUnsupported", meta<openvdb::Vec3d>(openvdb::Vec3d(1, 2, 3)), nullptr, "vec3d"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, VDBObjectConversionTest, ::testing::ValuesIn(g_conversionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VDBObjectMetadataTest, AllKindsConvertAndUnsupportedOnesWarnInNameOrder)
{
	openvdb::FloatGrid::Ptr grid = makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f);
	// Inserted out of name order: the warnings follow the names.
	grid->insertMeta("z_matrix", openvdb::Mat4DMetadata(openvdb::Mat4d::identity()));
	grid->insertMeta("m_vector", openvdb::Vec3SMetadata(openvdb::Vec3s(1, 2, 3)));
	grid->insertMeta("a_string", openvdb::StringMetadata("text"));
	grid->insertMeta("b_int64", openvdb::Int64Metadata(-5000000000));
	grid->insertMeta("c_int32", openvdb::Int32Metadata(12));
	grid->insertMeta("d_float", openvdb::FloatMetadata(0.5f));
	grid->insertMeta("e_double", openvdb::DoubleMetadata(0.25));
	grid->insertMeta("f_bool", openvdb::BoolMetadata(true));
	grid->insertMeta("g_vec3i", openvdb::Vec3IMetadata(openvdb::Vec3i(4, 5, 6)));
	const std::string fileName = m_directory.file("all.vdb");
	writeVDB(fileName, {grid}, openvdb::MetaMap(), false);

	VDBObjectPtr object = new VDBObject(fileName);
	auto handler = std::make_shared<Ostrel::CapturingMessageHandler>();
	Ostrel::MessageHandler::Scope scope(handler);
	Ostrel::CompoundObjectPtr result = object->metadata("density");
	// Seven converted entries and the grid's own name. The matrix and the float vector are left
	// out of the compound, not stored as null members.
	EXPECT_THAT(memberNames(*result),
	            UnorderedElementsAreArray({"a_string", "b_int64", "c_int32", "d_float", "e_double", "f_bool", "g_vec3i", "name"}));
	EXPECT_EQ(result->member<Ostrel::Int64Data>("b_int64")->readable(), -5000000000);
	// A vec3i entry does not say whether it is a point, a vector or a normal, so the data must not
	// claim a geometric meaning.
	EXPECT_EQ(result->member<Ostrel::V3iData>("g_vec3i")->getInterpretation(), Ostrel::GeometricInterpretation::None);
	EXPECT_THAT(messageTexts(*handler),
	            ElementsAre("'m_vector' has unsupported metadata type: 'vec3s'", "'z_matrix' has unsupported metadata type: 'mat4d'"));
}

TEST_F(VDBObjectMetadataTest, AbsentNameGivesAnEmptyCompoundAndNoMessage)
{
	const std::string fileName = m_directory.file("one.vdb");
	writeVDB(fileName, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)});
	VDBObjectPtr unchanged = new VDBObject(fileName);
	VDBObjectPtr changed = new VDBObject(fileName);
	changed->insertGrid(makeEmptyGrid("other"));

	auto handler = std::make_shared<Ostrel::CapturingMessageHandler>();
	Ostrel::MessageHandler::Scope scope(handler);
	for (const VDBObjectPtr &object : {unchanged, changed, VDBObjectPtr(new VDBObject)})
	{
		// The flag is taken first and compared after the lookup, since asking for a missing name
		// must not mark a file's object as changed.
		const bool flag = object->unmodifiedFromFile();
		Ostrel::CompoundObjectPtr result = object->metadata("absent");
		ASSERT_TRUE(result);
		EXPECT_TRUE(result->members().empty());
		EXPECT_EQ(object->unmodifiedFromFile(), flag);
	}
	EXPECT_TRUE(handler->messages().empty());
}

TEST_F(VDBObjectMetadataTest, UnchangedObjectGivesTheRecordedEntriesWithoutReading)
{
	const std::string fileName = m_directory.file("one.vdb");
	writeVDB(fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f)});
	VDBObjectPtr object = new VDBObject(fileName);
	Ostrel::CompoundObjectPtr result;
	{
		// The guard spans the metadata() call only. Without FloatGrid in OpenVDB's registry the
		// grid could not be created from the file, so a read hidden in that call would show.
		// gridIsUnread() is asked once the type is back.
		FloatGrids unregistered;
		result = object->metadata("density");
	}
	EXPECT_TRUE(object->unmodifiedFromFile());
	EXPECT_TRUE(gridIsUnread(*object, "density"));
	ASSERT_TRUE(result->member<Ostrel::V3iData>(openvdb::GridBase::META_FILE_BBOX_MIN));
	EXPECT_EQ(result->member<Ostrel::V3iData>(openvdb::GridBase::META_FILE_BBOX_MIN)->readable(), Imath::V3i(0));
	EXPECT_EQ(result->member<Ostrel::V3iData>(openvdb::GridBase::META_FILE_BBOX_MAX)->readable(), Imath::V3i(9));
	ASSERT_TRUE(result->member<Ostrel::Int64Data>(openvdb::GridBase::META_FILE_VOXEL_COUNT));
	// Both corners of the recorded box are inclusive, so 0 to 9 is 10 voxels per axis, and 10 * 10
	// * 10 = 1000.
	EXPECT_EQ(result->member<Ostrel::Int64Data>(openvdb::GridBase::META_FILE_VOXEL_COUNT)->readable(), 1000);
}

TEST_F(VDBObjectMetadataTest, ChangedObjectRecomputesStatisticsOnItsOwnCopyOfTheGrid)
{
	const std::string fileName = m_directory.file("one.vdb");
	writeVDB(fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f)});
	VDBObjectPtr object = new VDBObject(fileName);
	openvdb::FloatGrid::Ptr edited = openvdb::gridPtrCast<openvdb::FloatGrid>(object->findGrid("density"));
	// Activates one voxel outside the recorded box. The edit goes straight to the tree, so the
	// file_bbox entries stay as read and bound() still answers from them on the next line.
	edited->tree().setValueOn(openvdb::Coord(19, 1, 1), 2.0f);
	expectBox(object->bound(), Imath::V3f(-0.25f), Imath::V3f(4.75f));

	// The caller's pointer keeps the grid shared, so the statistics land on the object's copy.
	Ostrel::CompoundObjectPtr result = object->metadata("density");
	// The new voxel (19, 1, 1) stretches the box along x only and adds one to the 1000 voxels. The
	// bound afterwards reaches (19 + 0.5) * 0.5 = 9.75 in x, while y and z stay at (9 + 0.5) * 0.5
	// = 4.75.
	EXPECT_EQ(result->member<Ostrel::V3iData>(openvdb::GridBase::META_FILE_BBOX_MAX)->readable(), Imath::V3i(19, 9, 9));
	EXPECT_EQ(result->member<Ostrel::Int64Data>(openvdb::GridBase::META_FILE_VOXEL_COUNT)->readable(), 1001);
	EXPECT_EQ(edited->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MAX), openvdb::Vec3i(9));
	expectBox(object->bound(), Imath::V3f(-0.25f), Imath::V3f(9.75f, 4.75f, 4.75f));
}

TEST_F(VDBObjectMetadataTest, ChangedObjectReadsTheGridForItsStatistics)
{
	const std::string fileName = m_directory.file("one.vdb");
	writeVDB(fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f)}, openvdb::MetaMap(), false);
	VDBObjectPtr object = new VDBObject(fileName);
	// Puts the object in the changed state while "density" is still unread and has no recorded
	// box. In that state bound() throws; it does not read the grid to find out.
	object->insertGrid(makeEmptyGrid<openvdb::Int32Grid>("other"));
	EXPECT_THROW(object->bound(), openvdb::LookupError);

	Ostrel::CompoundObjectPtr result = object->metadata("density");
	EXPECT_FALSE(gridIsUnread(*object, "density"));
	EXPECT_EQ(result->member<Ostrel::Int64Data>(openvdb::GridBase::META_FILE_VOXEL_COUNT)->readable(), 1000);
	// The other grid, empty and in memory, adds nothing.
	expectBox(object->bound(), Imath::V3f(-0.25f), Imath::V3f(4.75f));
}

TEST_F(VDBObjectMetadataTest, BoundOfNoGridsIsTheEmptyBox)
{
	VDBObjectPtr object = new VDBObject;
	expectBox(object->bound(), Imath::V3f(g_largest), Imath::V3f(-g_largest));
	EXPECT_EQ(g_largest, 3.4028235e38f);

	const std::string fileName = m_directory.file("none.vdb");
	writeVDB(fileName, {});
	expectBox(VDBObjectPtr(new VDBObject(fileName))->bound(), Imath::V3f(g_largest), Imath::V3f(-g_largest));
}

TEST_F(VDBObjectMetadataTest, BoundPadsTheRecordedBoxByHalfAVoxelWithoutReading)
{
	const std::string fileName = m_directory.file("one.vdb");
	writeVDB(fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f)});
	VDBObjectPtr object = new VDBObject(fileName);
	{
		FloatGrids unregistered;
		// Voxels are centred on their coordinates, so indices 0 to 9 cover -0.5 to 9.5. With a
		// voxel size of 0.5 that is -0.25 to 4.75 in world space.
		expectBox(object->bound(), Imath::V3f(-0.25f), Imath::V3f(4.75f));
	}
	EXPECT_TRUE(gridIsUnread(*object, "density"));
}

TEST_F(VDBObjectMetadataTest, BoundIsTheUnionOfTheGridsInAnyOrder)
{
	openvdb::GridBase::Ptr a = makeBoxGrid("a", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f);
	openvdb::GridBase::Ptr b =
	    makeBoxGrid<openvdb::Int32Grid>("b", 1.0, openvdb::Coord(-4), openvdb::Coord(-1), 7, openvdb::Vec3d(10, 0, 0));
	const std::string fileName = m_directory.file("two.vdb");
	writeVDB(fileName, {a, b});
	// Grid a covers -0.25 to 4.75 on each axis. Grid b covers -4.5 to -0.5, moved by 10 along x to
	// 5.5 to 9.5. So min takes x from a and y, z from b, and max the reverse.
	const Imath::V3f min(-0.25f, -4.5f, -4.5f);
	const Imath::V3f max(9.5f, 4.75f, 4.75f);
	expectBox(VDBObjectPtr(new VDBObject(fileName))->bound(), min, max);

	a->addStatsMetadata();
	b->addStatsMetadata();
	for (const auto &order : {std::vector<openvdb::GridBase::Ptr>{a, b}, std::vector<openvdb::GridBase::Ptr>{b, a}})
	{
		VDBObjectPtr object = new VDBObject;
		for (const openvdb::GridBase::Ptr &grid : order)
		{
			object->insertGrid(grid);
		}
		expectBox(object->bound(), min, max);
	}
}

TEST_F(VDBObjectMetadataTest, EmptyGridsAddNothingToTheBound)
{
	const std::string onlyEmpty = m_directory.file("empty.vdb");
	writeVDB(onlyEmpty, {makeEmptyGrid("empty", 0.5), makeEmptyGrid<openvdb::Int32Grid>("alsoEmpty", 2.0)});
	VDBObjectPtr object = new VDBObject(onlyEmpty);
	// OpenVDB's writer records an inverted box for a grid without active voxels.
	const Ostrel::CompoundObjectPtr metadata = object->metadata("empty");
	EXPECT_EQ(metadata->member<Ostrel::V3iData>(openvdb::GridBase::META_FILE_BBOX_MIN)->readable(),
	          Imath::V3i(std::numeric_limits<int>::max()));
	EXPECT_EQ(metadata->member<Ostrel::V3iData>(openvdb::GridBase::META_FILE_BBOX_MAX)->readable(),
	          Imath::V3i(std::numeric_limits<int>::min()));
	// Transforming the corners and sorting them afterwards would turn the inverted box into one
	// reaching about 1.07e9 either way at voxel size 0.5, so emptiness has to be found before the
	// corners are used.
	expectBox(object->bound(), Imath::V3f(g_largest), Imath::V3f(-g_largest));

	const std::string mixed = m_directory.file("mixed.vdb");
	writeVDB(mixed, {makeEmptyGrid("empty", 0.5), makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f)});
	expectBox(VDBObjectPtr(new VDBObject(mixed))->bound(), Imath::V3f(-0.25f), Imath::V3f(4.75f));

	// Inverted on one axis only.
	openvdb::FloatGrid::Ptr inverted = makeEmptyGrid("inverted");
	// Only y is inverted, from 5 down to 4. Padding by half a voxel makes it 4.5 to 4.5, no longer
	// inverted, so the test for emptiness has to look at the recorded integers, axis by axis.
	inverted->insertMeta(openvdb::GridBase::META_FILE_BBOX_MIN, openvdb::Vec3IMetadata(openvdb::Vec3i(0, 5, 0)));
	inverted->insertMeta(openvdb::GridBase::META_FILE_BBOX_MAX, openvdb::Vec3IMetadata(openvdb::Vec3i(9, 4, 9)));
	VDBObjectPtr withInverted = new VDBObject;
	withInverted->insertGrid(inverted);
	expectBox(withInverted->bound(), Imath::V3f(g_largest), Imath::V3f(-g_largest));
}

TEST_F(VDBObjectMetadataTest, BoundCoversGridsInMemoryThatRecordNoBox)
{
	// Made in memory, without statistics: its active voxels, padded as a recorded box is.
	openvdb::FloatGrid::Ptr made = makeBoxGrid("made", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f);
	// Guards the premise: if makeBoxGrid() recorded statistics, the bound below would come from
	// them and not from the voxels.
	ASSERT_FALSE((*made)[openvdb::GridBase::META_FILE_BBOX_MIN]);
	VDBObjectPtr inserted = new VDBObject;
	inserted->insertGrid(made);
	inserted->insertGrid(makeEmptyGrid("empty", 2.0));
	expectBox(inserted->bound(), Imath::V3f(-0.25f), Imath::V3f(4.75f));
	// One entry without the other is no recorded box either.
	made->insertMeta(openvdb::GridBase::META_FILE_BBOX_MIN, openvdb::Vec3IMetadata(openvdb::Vec3i(-100)));
	// If the lone min were used, the bound would start at (-100 - 0.5) * 0.5 = -50.25.
	expectBox(inserted->bound(), Imath::V3f(-0.25f), Imath::V3f(4.75f));

	// One such grid no longer breaks the bound of an object read from a file.
	const std::string withStatistics = m_directory.file("stats.vdb");
	writeVDB(withStatistics, {makeBoxGrid<openvdb::Int32Grid>("index", 1.0, openvdb::Coord(-4), openvdb::Coord(-1), 7)});
	VDBObjectPtr mixed = new VDBObject(withStatistics);
	mixed->insertGrid(makeBoxGrid("made", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f));
	// The recorded box of "index" gives -4.5 to -0.5 and the voxels of "made" give -0.25 to 4.75.
	// Both sources meet in one union, and the file's grid stays unread.
	expectBox(mixed->bound(), Imath::V3f(-4.5f), Imath::V3f(4.75f));
	EXPECT_TRUE(lookupWouldRead<openvdb::Int32Grid>(*mixed, "index"));

	// Read from a file written without statistics: refused while still to be read, naming the
	// grid; its voxels once read.
	const std::string fileName = m_directory.file("nostats.vdb");
	writeVDB(fileName, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)}, openvdb::MetaMap(), false);
	VDBObjectPtr object = new VDBObject(fileName);
	EXPECT_THAT([&] { object->bound(); },
	            ThrowsMessage<openvdb::LookupError>(
	                AllOf(HasSubstr("Cannot find metadata file_bbox_min"), HasSubstr("\"density\""), HasSubstr("still to be read"))));
	// The const lookup reads the grid without handing it out for editing. From then on the box can
	// be taken from its voxels: 0 to 1, padded to -0.5 to 1.5.
	static_cast<const VDBObject &>(*object).findGrid("density");
	expectBox(object->bound(), Imath::V3f(-0.5f), Imath::V3f(1.5f));
}

TEST_F(VDBObjectMetadataTest, BoundRefusesMistypedRecordedBounds)
{
	openvdb::FloatGrid::Ptr grid = makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f);
	VDBObjectPtr object = new VDBObject;
	object->insertGrid(grid);
	// The object holds the same grid as the caller, so entries changed after insertGrid() reach
	// bound(). An entry of the wrong type is an error; it is not treated as missing, which would
	// fall back to the voxels.
	grid->insertMeta(openvdb::GridBase::META_FILE_BBOX_MIN, openvdb::StringMetadata("0 0 0"));
	grid->insertMeta(openvdb::GridBase::META_FILE_BBOX_MAX, openvdb::Vec3IMetadata(openvdb::Vec3i(1)));
	EXPECT_THAT([&] { object->bound(); }, ThrowsMessage<openvdb::TypeError>(HasSubstr("Invalid type for metadata file_bbox_min")));

	// insertMeta() refuses to replace an entry by one of another type, so the string has to be
	// removed before addStatsMetadata() can write the box as vec3i.
	grid->removeMeta(openvdb::GridBase::META_FILE_BBOX_MIN);
	grid->removeMeta(openvdb::GridBase::META_FILE_BBOX_MAX);
	grid->addStatsMetadata();
	expectBox(object->bound(), Imath::V3f(-0.5f), Imath::V3f(1.5f));
}

TEST_F(VDBObjectMetadataTest, FileUuidIsTheHeadersNewAtEveryWriteAndKeptByAByteCopy)
{
	const openvdb::GridPtrVec grids{makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(9), 1.0f)};
	const std::string first = m_directory.file("first.vdb"), second = m_directory.file("second.vdb");
	writeVDB(first, grids);
	writeVDB(second, grids);
	const std::string byteCopy = m_directory.file("copy.vdb");
	std::filesystem::copy_file(first, byteCopy);

	VDBObjectPtr one = new VDBObject(first);
	// The textual form of a UUID has 32 hexadecimal digits and 4 hyphens. Checking the length
	// keeps the first comparison below from passing on two empty strings.
	ASSERT_EQ(headerUuid(first).size(), 36u);
	EXPECT_EQ(one->fileUuid(), headerUuid(first));
	EXPECT_NE(VDBObjectPtr(new VDBObject(second))->fileUuid(), one->fileUuid());
	EXPECT_EQ(VDBObjectPtr(new VDBObject(byteCopy))->fileUuid(), one->fileUuid());
	EXPECT_EQ(VDBObjectPtr(one->copy())->fileUuid(), one->fileUuid());
	EXPECT_EQ(VDBObjectPtr(new VDBObject)->fileUuid(), "");

	// What the open read: the file rewritten since gives another identifier to a new object only.
	const std::string opened = one->fileUuid();
	writeVDB(first, grids);
	EXPECT_EQ(one->fileUuid(), opened);
	EXPECT_NE(VDBObjectPtr(new VDBObject(first))->fileUuid(), opened);
}

TEST_F(VDBObjectMetadataTest, FileMetadataIsConvertedAsAGridsWithoutReading)
{
	openvdb::MetaMap fileMeta;
	fileMeta.insertMeta("creator", openvdb::StringMetadata("a simulation"));
	fileMeta.insertMeta("frame", openvdb::Int32Metadata(12));
	fileMeta.insertMeta("z_matrix", openvdb::Mat4DMetadata(openvdb::Mat4d::identity()));
	const std::string fileName = m_directory.file("meta.vdb");
	writeVDB(fileName, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)}, fileMeta);
	VDBObjectPtr object = new VDBObject(fileName);
	// With the file gone, the entries can only come from what the constructor read.
	std::filesystem::remove(fileName);

	auto handler = std::make_shared<Ostrel::CapturingMessageHandler>();
	Ostrel::MessageHandler::Scope scope(handler);
	Ostrel::CompoundObjectPtr result;
	{
		FloatGrids unregistered;
		result = static_cast<const VDBObject &>(*object).fileMetadata();
	}
	// There is no "name" member here, as that entry belongs to a grid. The matrix is dropped with
	// a warning, and messageTexts() also checks that the warning carries the context
	// VDBObject::metadata although fileMetadata() was called.
	EXPECT_THAT(memberNames(*result), UnorderedElementsAreArray({"creator", "frame"}));
	EXPECT_EQ(result->member<Ostrel::StringData>("creator")->readable(), "a simulation");
	EXPECT_EQ(result->member<Ostrel::IntData>("frame")->readable(), 12);
	EXPECT_THAT(messageTexts(*handler), ElementsAre("'z_matrix' has unsupported metadata type: 'mat4d'"));
	EXPECT_TRUE(gridIsUnread(*object, "density"));

	EXPECT_TRUE(VDBObjectPtr(new VDBObject)->fileMetadata()->members().empty());
}

TEST_F(VDBObjectMetadataTest, WorldComponentsBeyondSinglePrecisionBecomeInfinite)
{
	// The min is -0.5 * 1e38 and fits a float; the max is 9.5 * 1e38, above the largest float of
	// about 3.4e38. That overflow comes out as infinity and is not cut down to g_largest.
	openvdb::FloatGrid::Ptr huge = makeBoxGrid("huge", 1e38, openvdb::Coord(0), openvdb::Coord(9), 1.0f);
	huge->addStatsMetadata();
	VDBObjectPtr object = new VDBObject;
	object->insertGrid(huge);
	const Imath::Box3f box = object->bound();
	EXPECT_EQ(box.min, Imath::V3f(-0.5e38f));
	EXPECT_EQ(box.max, Imath::V3f(std::numeric_limits<float>::infinity()));
}

} // namespace
