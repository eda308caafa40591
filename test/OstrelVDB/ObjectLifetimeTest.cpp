// The open file lives exactly as long as its last holder on the object side: the object, its
// copies, and records still to be read. Seen through /proc/self: descriptors on the file and
// mappings of it.

#include <gtest/gtest.h>

#include <openvdb/openvdb.h>

#include "OpenFiles.h"
#include "OstrelVDB/VDBObject.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;

namespace
{

// Each test opens the two-grid file that SetUp has written, drops its holders in a chosen order by
// resetting their pointers, and asks isOpen between the steps whether a descriptor or mapping is
// left. The answers mean something only because the writer leaves nothing open and each test has a
// directory and file of its own.
class ObjectLifetimeTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		writeVDB(m_fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(15), 1.0f),
		                      makeBoxGrid("temperature", 0.5, openvdb::Coord(0), openvdb::Coord(7), 300.0f)});
	}

	bool isOpen() const { return openHandlesOn(m_fileName) > 0; }

	// The const reference makes these calls on a const object, as a mere reader would. ASSERT_TRUE
	// needs a void function, and on failure it leaves only this helper, not the test that called
	// it.
	static void readAll(const OstrelVDB::VDBObject &object)
	{
		for (const std::string &name : object.gridNames())
		{
			ASSERT_TRUE(object.findGrid(name));
		}
	}

	TemporaryDirectory m_directory;
	// Initialised from m_directory, so it has to stay declared after it.
	const std::string m_fileName = m_directory.file("lifetime.vdb");
};

TEST_F(ObjectLifetimeTest, ObjectAloneClosesTheFileWhenDropped)
{
	// Shows that SetUp left no handle behind; otherwise a true answer after opening would prove
	// nothing.
	ASSERT_FALSE(isOpen());
	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
	EXPECT_TRUE(isOpen());
	object.reset();
	EXPECT_FALSE(isOpen());
}

TEST_F(ObjectLifetimeTest, ObjectWithEveryGridReadKeepsTheFileUntilDropped)
{
	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
	readAll(*object);
	EXPECT_TRUE(isOpen()) << "the object's own reference keeps the file";
	EXPECT_EQ(object->fileName(), m_fileName);
	object.reset();
	EXPECT_FALSE(isOpen());
}

TEST_F(ObjectLifetimeTest, CopyKeepsTheFileAfterItsSourceGoes)
{
	// A pass drops both holders, so the second one begins with the file closed again.
	for (bool dropSourceFirst : {true, false})
	{
		OstrelVDB::VDBObjectPtr source = new OstrelVDB::VDBObject(m_fileName);
		OstrelVDB::VDBObjectPtr copy = source->copy();
		(dropSourceFirst ? source : copy).reset();
		EXPECT_TRUE(isOpen()) << (dropSourceFirst ? "copy" : "source") << " alone";
		(dropSourceFirst ? copy : source).reset();
		EXPECT_FALSE(isOpen());
	}
}

TEST_F(ObjectLifetimeTest, RecordStillToBeReadInACopyReadsFromTheFileAfterTheSourceWent)
{
	OstrelVDB::VDBObjectPtr source = new OstrelVDB::VDBObject(m_fileName);
	OstrelVDB::VDBObjectPtr copy = source->copy();
	// The source reads and lets go; the copy's records are still to be read.
	readAll(*source);
	source.reset();
	EXPECT_TRUE(isOpen());

	const OstrelVDB::VDBObject &constCopy = *copy;
	const openvdb::GridBase::ConstPtr grid = constCopy.findGrid("density");
	ASSERT_TRUE(grid);
	// Coord(3) is (3, 3, 3), inside the box from 0 to 15, whose 16 voxels a side make 4096 active
	// ones. The casts are unchecked and rely on "density" being a FloatGrid.
	EXPECT_EQ(static_cast<const openvdb::FloatGrid &>(*grid).tree().getValue(openvdb::Coord(3)), 1.0f);
	EXPECT_EQ(static_cast<const openvdb::FloatGrid &>(*grid).activeVoxelCount(), 16u * 16u * 16u);
	copy.reset();
	EXPECT_FALSE(isOpen()) << "a grid handed out has all its voxels and holds nothing of the file";
}

TEST_F(ObjectLifetimeTest, GridHandedOutHoldsNothingOfTheFile)
{
	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
	openvdb::GridBase::ConstPtr grid = static_cast<const OstrelVDB::VDBObject &>(*object).findGrid("density");
	object.reset();
	EXPECT_FALSE(isOpen());
	EXPECT_EQ(static_cast<const openvdb::FloatGrid &>(*grid).tree().getValue(openvdb::Coord(7)), 1.0f);
}

TEST_F(ObjectLifetimeTest, ReplacedAndRemovedRecordsReleaseNothingTheObjectStillNeeds)
{
	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
	object->removeGrid("density");
	// The file has a "temperature" grid too, so this replaces that record; with "density" removed,
	// no record is left that would have to be read from the file.
	object->insertGrid(makeBoxGrid("temperature", 1.0, openvdb::Coord(0), openvdb::Coord(1), 5.0f));
	EXPECT_TRUE(isOpen()) << "the object keeps its file for fileName and for its hash";
	EXPECT_EQ(object->fileName(), m_fileName);
	object.reset();
	EXPECT_FALSE(isOpen());
}

} // namespace
