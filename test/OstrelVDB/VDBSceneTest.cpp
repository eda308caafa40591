// The ".vdb" scene format, opened through the scene registry as a host would.

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/Exceptions.h>
#include <openvdb/openvdb.h>

#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"

#include "VDBTestFiles.h"

using namespace Ostrel;
using namespace OstrelScene;
using namespace OstrelVDB;
using namespace OstrelVDBTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace
{

// The name of the scene's single child location, the one that carries the object.
const InternedString g_vdb("vdb");

/// The number of the process's open descriptors that name the file.
int descriptorsNaming(const std::string &fileName)
{
	// The links under /proc/self/fd hold resolved absolute paths, so the name is brought into the
	// same form before comparing. The weak variant also accepts a file that does not exist.
	const std::filesystem::path target = std::filesystem::weakly_canonical(fileName);
	int count = 0;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
	{
		// The listing has a descriptor of its own, and one may vanish between being listed and
		// being read. With an error code such an entry is skipped instead of raising an exception.
		std::error_code error;
		const std::filesystem::path linked = std::filesystem::read_symlink(entry.path(), error);
		if (!error && linked == target)
		{
			++count;
		}
	}
	return count;
}

// Goes through the registry, which picks the format by the file's extension; the tests never name
// the scene class itself.
SceneInterfacePtr openScene(const std::string &fileName)
{
	return SceneInterface::create(fileName, SceneInterface::Read);
}

/// A file a.vdb with two grids at known places, in a fresh folder.
class SceneFileTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// density covers world (0.75, 1.75, 2.75) to (2.75, 3.75, 4.75), temperature
		// (-0.625)^3 to (0.375)^3, both including the half voxel around the index box.
		writeVDB(m_fileName, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(3), 1.0f, openvdb::Vec3d(1.0, 2.0, 3.0)),
		                      makeBoxGrid("temperature", 0.25, openvdb::Coord(-2), openvdb::Coord(1), 2.0f)});
		// Each test starts with an open root and one child, so the file is already open when the
		// test body begins.
		m_root = openScene(m_fileName);
		m_child = m_root->child(g_vdb);
	}

	// Lets a test run the same checks at both kinds of location.
	SceneInterface *location(bool atRoot) const { return atRoot ? m_root.get() : m_child.get(); }

	// The order of the members matters: the directory has to exist before the file name is taken
	// from it, and as members are destroyed in reverse, the scene lets go of its file before the
	// directory goes.
	TemporaryDirectory m_directory;
	const std::string m_fileName = m_directory.file("a.vdb");
	SceneInterfacePtr m_root;
	SceneInterfacePtr m_child;
};

// Registration and type identity

TEST_F(SceneFileTest, FormatIsRegisteredForReadingOnly)
{
	const std::vector<std::string> readable = SceneInterface::supportedExtensions(SceneInterface::Read);
	EXPECT_NE(std::find(readable.begin(), readable.end(), ".vdb"), readable.end());
	// The combined mode asks for formats that can write or append, and ".vdb" may not be among
	// them.
	const std::vector<std::string> writable = SceneInterface::supportedExtensions(SceneInterface::Write | SceneInterface::Append);
	EXPECT_EQ(std::find(writable.begin(), writable.end(), ".vdb"), writable.end());
	EXPECT_THROW(SceneInterface::create(m_fileName, SceneInterface::Write), InvalidArgumentException);

	// An upper-case extension opens the same format.
	const std::string upper = m_directory.file("A.VDB");
	// A copy under another name, since only the extension is of interest here and the file must
	// still be a valid one.
	std::filesystem::copy_file(m_fileName, upper);
	EXPECT_EQ(openScene(upper)->child(g_vdb)->readObject(0.0)->typeId(), static_cast<Ostrel::TypeId>(VDBObjectTypeId));

	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(static_cast<Ostrel::TypeId>(VDBSceneTypeId)), "VDBScene");
	EXPECT_EQ(RunTimeTyped::typeIdFromTypeName("VDBScene"), static_cast<Ostrel::TypeId>(VDBSceneTypeId));
	EXPECT_EQ(RunTimeTyped::baseTypeId(static_cast<Ostrel::TypeId>(VDBSceneTypeId)), SceneInterfaceTypeId);
}

TEST_F(SceneFileTest, TypeIdentityAtBothLocations)
{
	for (bool atRoot : {true, false})
	{
		SCOPED_TRACE(atRoot ? "root" : "child");
		const SceneInterface *s = location(atRoot);
		// Written out as a number, so that a change of the enumerator does not pass unnoticed.
		EXPECT_EQ(s->typeId(), static_cast<Ostrel::TypeId>(117001));
		EXPECT_STREQ(s->typeName(), "VDBScene");

		EXPECT_TRUE(s->isInstanceOf(static_cast<Ostrel::TypeId>(117001)));
		EXPECT_TRUE(s->isInstanceOf(static_cast<Ostrel::TypeId>(108090)));
		EXPECT_TRUE(s->isInstanceOf(RunTimeTypedTypeId));
		// The id of VDBObject: the scene delivers such an object but is not one.
		EXPECT_FALSE(s->isInstanceOf(static_cast<Ostrel::TypeId>(117000)));
		EXPECT_FALSE(s->isInstanceOf(ObjectTypeId));

		EXPECT_TRUE(s->isInstanceOf("VDBScene"));
		EXPECT_TRUE(s->isInstanceOf("SceneInterface"));
		EXPECT_TRUE(s->isInstanceOf("RunTimeTyped"));
		// Names have to match completely and with the same case; a prefix is not enough.
		EXPECT_FALSE(s->isInstanceOf("vdbscene"));
		EXPECT_FALSE(s->isInstanceOf("VDBScen"));
		EXPECT_FALSE(s->isInstanceOf("OstrelVDB::VDBObject"));
		EXPECT_FALSE(s->isInstanceOf(static_cast<const char *>(nullptr)));
	}
}

// Locations

TEST_F(SceneFileTest, RootAndChildDescribeThemselves)
{
	// The lists are filled with junk before each call, to show that the calls replace the contents
	// rather than append to them.
	const SceneInterface::NameList junk = {"x", "y", "z"};
	SceneInterface::NameList names;

	EXPECT_EQ(m_root->name(), InternedString::emptyString());
	names = junk;
	m_root->path(names);
	EXPECT_THAT(names, IsEmpty());
	names = junk;
	m_root->childNames(names);
	EXPECT_THAT(names, ElementsAre(g_vdb));
	EXPECT_TRUE(m_root->hasChild(g_vdb));
	EXPECT_FALSE(m_root->hasChild("VDB"));
	// Grids are not locations. They are found in the object's table, not below the root.
	EXPECT_FALSE(m_root->hasChild("density"));
	EXPECT_FALSE(m_root->hasChild(InternedString::emptyString()));
	EXPECT_EQ(m_root->fileName(), m_fileName);

	EXPECT_EQ(m_child->name(), g_vdb);
	names = junk;
	m_child->path(names);
	EXPECT_THAT(names, ElementsAre(g_vdb));
	names = junk;
	// The child is a leaf: its list comes back empty and it does not contain itself.
	m_child->childNames(names);
	EXPECT_THAT(names, IsEmpty());
	EXPECT_FALSE(m_child->hasChild(g_vdb));
	EXPECT_EQ(m_child->fileName(), m_fileName);
}

TEST_F(SceneFileTest, FileNameIsKeptAsPassed)
{
	// The doubled slash and the dot lead to the same file, but any normalisation would change the
	// string. The name goes into the scene's hashes, so another spelling would also mean another
	// hash.
	const std::string unusual = m_directory.path().string() + "//./a.vdb";
	const SceneInterfacePtr root = openScene(unusual);
	EXPECT_EQ(root->fileName(), unusual);
	EXPECT_EQ(root->child(g_vdb)->fileName(), unusual);
	const ConstVDBObjectPtr object = boost::dynamic_pointer_cast<const VDBObject>(root->child(g_vdb)->readObject(0.0));
	ASSERT_TRUE(object);
	EXPECT_EQ(object->fileName(), unusual);
}

TEST_F(SceneFileTest, CreateChildIsRefusedEverywhere)
{
	for (bool atRoot : {true, false})
	{
		// An existing child, the name of a grid and the empty name: the refusal does not depend on
		// the argument.
		for (const char *name : {"vdb", "density", ""})
		{
			EXPECT_THAT([&] { location(atRoot)->createChild(name); }, ThrowsMessage<NotImplementedException>(StrEq("")))
			    << (atRoot ? "root " : "child ") << name;
		}
	}
	SceneInterface::NameList names;
	m_root->childNames(names);
	EXPECT_THAT(names, ElementsAre(g_vdb));
}

// Navigation: child() and scene() for present and missing locations

enum class Outcome
{
	// The very root object the test holds, compared by address.
	Root,
	// The location that was asked, returned as it is rather than built again.
	Self,
	// A child object made for this call, with a different address each time.
	NewChild,
	Null,
	InvalidArgument,
	NotImplemented,
};

// One lookup from one location with its expected result. As the labels in the table say, behaviour
// 0 throws for a missing location, 1 gives null and 2 asks for creation.
struct NavigationCase
{
	const char *label;
	bool atRoot;
	bool byPath;                    // scene(names) rather than child(names[0])
	std::vector<std::string> names; // one name for child()
	int missingBehaviour;           // 3 is no named behaviour: it acts like NullIfMissing
	Outcome outcome;
	std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in its messages, instead
// of the bytes of the structure.
void PrintTo(const NavigationCase &c, std::ostream *out)
{
	*out << c.label;
}

// These texts are compared letter for letter, capitals included. They have to stand above the
// table, which joins them with names during its own initialisation; objects of one source file are
// initialised in the order of their definitions.
const std::string g_noChild = "VDBSCene::child(): no child called ";
const std::string g_childCreate = "VDBScene::child(): CreateIfMissing not supported";
const std::string g_noPath = "VDBSCene::scene(): no path called '";
const std::string g_sceneCreate = "VDBScene::scene(): CreateIfMissing not supported";

// Paths given to scene() count from the root wherever the call is made: from the child, an empty
// path gives the root and "vdb" the child itself, whereas child("vdb") finds nothing there.
// Creation matters only for a missing location; child() then reports an invalid argument and
// scene() a missing implementation. The text for a missing path also depends on the asking
// location, with " is root!" added at the child.
const NavigationCase g_navigationCases[] = {
    {"RootChildVdbThrow", true, false, {"vdb"}, 0, Outcome::NewChild, ""},
    {"RootChildVdbNull", true, false, {"vdb"}, 1, Outcome::NewChild, ""},
    {"RootChildVdbCreate", true, false, {"vdb"}, 2, Outcome::NewChild, ""},
    {"RootChildOtherThrow", true, false, {"density"}, 0, Outcome::InvalidArgument, g_noChild + "density"},
    {"RootChildUpperCaseThrow", true, false, {"VDB"}, 0, Outcome::InvalidArgument, g_noChild + "VDB"},
    {"RootChildEmptyThrow", true, false, {""}, 0, Outcome::InvalidArgument, g_noChild},
    {"RootChildOtherNull", true, false, {"density"}, 1, Outcome::Null, ""},
    {"RootChildOtherCreate", true, false, {"density"}, 2, Outcome::InvalidArgument, g_childCreate},
    {"RootChildOtherUnnamedBehaviour", true, false, {"density"}, 3, Outcome::Null, ""},
    {"ChildChildVdbThrow", false, false, {"vdb"}, 0, Outcome::InvalidArgument, g_noChild + "vdb"},
    {"ChildChildVdbNull", false, false, {"vdb"}, 1, Outcome::Null, ""},
    {"ChildChildVdbCreate", false, false, {"vdb"}, 2, Outcome::InvalidArgument, g_childCreate},
    {"ChildChildVdbUnnamedBehaviour", false, false, {"vdb"}, 3, Outcome::Null, ""},

    {"RootSceneEmpty", true, true, {}, 0, Outcome::Root, ""},
    {"ChildSceneEmpty", false, true, {}, 0, Outcome::Root, ""},
    {"RootSceneVdbThrow", true, true, {"vdb"}, 0, Outcome::NewChild, ""},
    {"RootSceneVdbCreate", true, true, {"vdb"}, 2, Outcome::NewChild, ""},
    {"ChildSceneVdbThrow", false, true, {"vdb"}, 0, Outcome::Self, ""},
    {"ChildSceneVdbCreate", false, true, {"vdb"}, 2, Outcome::Self, ""},
    {"RootSceneDeepThrow", true, true, {"vdb", "density"}, 0, Outcome::InvalidArgument, g_noPath + "/vdb/density'"},
    {"ChildSceneDeepThrow", false, true, {"vdb", "density"}, 0, Outcome::InvalidArgument, g_noPath + "/vdb/density' is root!"},
    {"RootSceneDeepCreate", true, true, {"vdb", "density"}, 2, Outcome::NotImplemented, g_sceneCreate},
    {"ChildSceneDeepCreate", false, true, {"vdb", "density"}, 2, Outcome::NotImplemented, g_sceneCreate},
    {"RootSceneDeepNull", true, true, {"vdb", "density"}, 1, Outcome::Null, ""},
    {"ChildSceneDeepUnnamedBehaviour", false, true, {"vdb", "density"}, 3, Outcome::Null, ""},
    {"RootSceneOtherThrow", true, true, {"density"}, 0, Outcome::InvalidArgument, g_noPath + "/density'"},
    {"ChildSceneOtherThrow", false, true, {"density"}, 0, Outcome::InvalidArgument, g_noPath + "/density' is root!"},
    {"ChildSceneOtherNull", false, true, {"density"}, 1, Outcome::Null, ""},
    {"RootSceneUpperCaseNull", true, true, {"VDB"}, 1, Outcome::Null, ""},
};

class NavigationTest : public SceneFileTest, public ::testing::WithParamInterface<NavigationCase>
{
  protected:
	// Runs the current row through the const or the non-const overload and returns a const pointer
	// for both, so that one set of checks serves the two.
	ConstSceneInterfacePtr navigate(bool viaConst) const
	{
		const NavigationCase &c = GetParam();
		const auto behaviour = static_cast<SceneInterface::MissingBehaviour>(c.missingBehaviour);
		SceneInterface *s = location(c.atRoot);
		const SceneInterface *constS = s;
		if (c.byPath)
		{
			const SceneInterface::Path path(c.names.begin(), c.names.end());
			// Both branches of the conditional need one type, so the non-const result is converted
			// explicitly.
			return viaConst ? constS->scene(path, behaviour) : ConstSceneInterfacePtr(s->scene(path, behaviour));
		}
		// at() makes a row without a name fail with an exception instead of reading past the end
		// of the list.
		return viaConst ? constS->child(c.names.at(0), behaviour) : ConstSceneInterfacePtr(s->child(c.names.at(0), behaviour));
	}
};

TEST_P(NavigationTest, ResolvesOrReportsTheLocation)
{
	const NavigationCase &c = GetParam();
	const SceneInterface *from = location(c.atRoot);
	for (bool viaConst : {false, true})
	{
		SCOPED_TRACE(viaConst ? "const overload" : "non-const overload");
		switch (c.outcome)
		{
		case Outcome::InvalidArgument:
			// StrEq compares the whole message, so added or changed text fails as well.
			EXPECT_THAT([&] { navigate(viaConst); }, ThrowsMessage<InvalidArgumentException>(StrEq(c.message)));
			break;
		case Outcome::NotImplemented:
			EXPECT_THAT([&] { navigate(viaConst); }, ThrowsMessage<NotImplementedException>(StrEq(c.message)));
			break;
		case Outcome::Null:
			EXPECT_FALSE(navigate(viaConst));
			break;
		case Outcome::Root:
			EXPECT_EQ(navigate(viaConst).get(), m_root.get());
			break;
		case Outcome::Self:
			EXPECT_EQ(navigate(viaConst).get(), from);
			break;
		case Outcome::NewChild:
		{
			// Both results are kept alive together. Had the first been released before the second
			// call, a new child could have received the same address and the comparison would say
			// nothing.
			const ConstSceneInterfacePtr first = navigate(viaConst);
			const ConstSceneInterfacePtr second = navigate(viaConst);
			ASSERT_TRUE(first && second);
			EXPECT_NE(first.get(), second.get()) << "children are not cached";
			EXPECT_NE(first.get(), m_child.get());
			EXPECT_EQ(first->name(), g_vdb);
			// A new child leads back to the existing root; no second root is opened for it.
			EXPECT_EQ(first->scene({}).get(), m_root.get());
			break;
		}
		}
	}
	// A failed or successful lookup changes no location.
	SceneInterface::NameList names;
	// The names are read again after both overloads have run, to show that lookups leave the
	// hierarchy as it was.
	m_root->childNames(names);
	EXPECT_THAT(names, ElementsAre(g_vdb));
	m_child->childNames(names);
	EXPECT_THAT(names, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Locations, NavigationTest, ::testing::ValuesIn(g_navigationCases),
                         [](const ::testing::TestParamInfo<NavigationCase> &info) { return std::string(info.param.label); });

// Lifetimes

TEST_F(SceneFileTest, ChildKeepsItsRootAlive)
{
	// A raw pointer, so that the test itself does not add to the count it watches.
	const SceneInterface *root = m_root.get();
	const int64_t count = root->refCount();
	SceneInterfacePtr other = m_root->child(g_vdb);
	// The new child holds exactly one reference to its root, which is given back when the child
	// goes.
	EXPECT_EQ(root->refCount(), count + 1);
	other.reset();
	EXPECT_EQ(root->refCount(), count);

	// From here only the child keeps the root alive. The raw pointer stays valid because of that
	// reference, and the calls below rely on it.
	m_root.reset();
	EXPECT_EQ(m_child->scene({}).get(), root);
	EXPECT_EQ(m_child->fileName(), m_fileName);
	EXPECT_EQ(root->name(), InternedString::emptyString());
	EXPECT_TRUE(m_child->readObject(0.0));
	EXPECT_NO_THROW(m_child->readBound(0.0));
}

TEST_F(SceneFileTest, FileIsClosedWhenTheLastHolderGoes)
{
	ASSERT_GT(descriptorsNaming(m_fileName), 0) << "an open scene keeps its file open";

	// Every order of letting go of root, child and object: the file stays open until the last.
	std::vector<int> order = {0, 1, 2};
	// next_permutation runs through all 3! = 6 orders because the list starts sorted; it returns
	// false after 2, 1, 0.
	do
	{
		// RunTimeTyped is a common base of scene and object, so one vector can hold all three.
		std::vector<boost::intrusive_ptr<const RunTimeTyped>> holders(3);
		{
			// The inner block drops the local pointers at its end, so that only the three holders
			// keep the file open.
			SceneInterfacePtr root = openScene(m_fileName);
			SceneInterfacePtr child = root->child(g_vdb);
			holders[0] = root;
			holders[1] = child;
			holders[2] = child->readObject(0.0);
		}
		// The fixture's own scene has the same file open and would keep the count above zero.
		// These calls have an effect in the first pass only.
		m_root.reset();
		m_child.reset();
		for (size_t i = 0; i < order.size(); ++i)
		{
			// Checked before each release, so the file must be open with three, two and one
			// holders left. In the order 2, 0, 1 the child is the last, and it alone must be
			// enough.
			EXPECT_GT(descriptorsNaming(m_fileName), 0) << "released " << i << " of order " << order[0] << order[1] << order[2];
			holders[order[i]].reset();
		}
		EXPECT_EQ(descriptorsNaming(m_fileName), 0) << "order " << order[0] << order[1] << order[2];
	} while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(SceneFileTest, FilesThatCannotBeReadLeaveNothingOpen)
{
	const std::string missing = m_directory.file("missing.vdb");
	EXPECT_THROW(openScene(missing), openvdb::IoError);

	const std::string text = m_directory.file("text.vdb");
	writeText(text, "this is not a VDB file, although its name says so\n");
	// Accepts any of OpenVDB's exceptions, where the missing file above has to give an IoError.
	EXPECT_THROW(openScene(text), openvdb::Exception);
	// The failed open must not leave a descriptor behind.
	EXPECT_EQ(descriptorsNaming(text), 0);
}

TEST_F(SceneFileTest, LocationsAreSharedByThreadsWithoutLocking)
{
	// The reference values are taken before any thread starts. They serve as the expected results
	// for every thread.
	const int64_t rootCount = m_root->refCount();
	const Imath::Box3d bound = m_root->readBound(0.0);
	// The temporary pointer is gone after this line. The address stays usable because the scene
	// holds the object and returns the same one on each read.
	const Ostrel::Object *object = m_child->readObject(0.0).get();
	MurmurHash hierarchy;
	m_child->hash(SceneInterface::HierarchyHash, 0.0, hierarchy);

	// The threads only count disagreements, and the single expectation follows after they are
	// joined.
	std::atomic<int> mismatches{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
	{
		threads.emplace_back(
		    [&]
		    {
			    for (int i = 0; i < 200; ++i)
			    {
				    // Odd rounds go through child() and even ones through scene(), so both ways of
				    // making a child run at the same time on one root.
				    const SceneInterfacePtr child = (i % 2) ? m_root->child(g_vdb) : m_root->scene({g_vdb});
				    MurmurHash h;
				    child->hash(SceneInterface::HierarchyHash, 0.0, h);
				    const bool same = child->readObject(0.0).get() == object && child->readBound(0.0) == bound && h == hierarchy &&
				                      child->scene({}).get() == m_root.get() && child->fileName() == m_fileName;
				    mismatches += same ? 0 : 1;
			    }
		    });
	}
	for (std::thread &t : threads)
	{
		t.join();
	}
	EXPECT_EQ(mismatches.load(), 0);
	// With 8 x 200 = 1600 children made and dropped, a lost or doubled count would show here.
	EXPECT_EQ(m_root->refCount(), rootCount) << "every child released its root";
}

// Queries

TEST_F(SceneFileTest, BoundIsTheObjectsBoundInDoublePrecision)
{
	const ConstVDBObjectPtr object = boost::dynamic_pointer_cast<const VDBObject>(m_child->readObject(0.0));
	ASSERT_TRUE(object);
	const Imath::Box3f objectBound = object->bound();
	// The union of both grids: the minimum comes from temperature, -2 x 0.25 - 0.125 = -0.625, and
	// the maximum from density, in x 1 + 3 x 0.5 + 0.25 = 2.75. All these values are exact in
	// binary, so they can be compared without a tolerance.
	const Imath::Box3d expected(Imath::V3d(-0.625, -0.625, -0.625), Imath::V3d(2.75, 3.75, 4.75));
	for (bool atRoot : {true, false})
	{
		SCOPED_TRACE(atRoot ? "root" : "child");
		const Imath::Box3d bound = location(atRoot)->readBound(0.0);
		EXPECT_EQ(bound.min, expected.min);
		EXPECT_EQ(bound.max, expected.max);
		// The scene's bound is the object's single precision box converted to double, not one
		// computed anew.
		EXPECT_EQ(bound.min, Imath::V3d(objectBound.min));
		EXPECT_EQ(bound.max, Imath::V3d(objectBound.max));
		EXPECT_TRUE(location(atRoot)->hasBound());
	}
}

TEST_F(SceneFileTest, BoundOfAFileWithoutGridsCarriesTheSinglePrecisionLimits)
{
	const std::string empty = m_directory.file("empty.vdb");
	writeVDB(empty, {});
	const SceneInterfacePtr root = openScene(empty);
	const SceneInterfacePtr child = root->child(g_vdb);
	for (const SceneInterface *s : {root.get(), child.get()})
	{
		const Imath::Box3d bound = s->readBound(0.0);
		// An empty Box3f has its minimum at the largest float and its maximum at the lowest.
		// Converting it to double keeps these numbers, so the result differs from a default Box3d,
		// which uses the limits of double.
		EXPECT_EQ(bound.min, Imath::V3d(3.4028234663852886e38));
		EXPECT_EQ(bound.max, Imath::V3d(-3.4028234663852886e38));
	}
}

TEST_F(SceneFileTest, BoundOfAGridWithoutRecordedBoundsThrows)
{
	const std::string noStats = m_directory.file("nostats.vdb");
	// The last argument leaves the grid statistics out of the file, among them the recorded
	// bounds.
	writeVDB(noStats, {makeBoxGrid("density", 1.0, openvdb::Coord(0), openvdb::Coord(1), 1.0f)}, openvdb::MetaMap(), false);
	const SceneInterfacePtr root = openScene(noStats);
	// The missing entry is reported as OpenVDB's own error. The bound is not worked out from the
	// voxels instead.
	EXPECT_THROW(root->readBound(0.0), openvdb::LookupError);
	EXPECT_THROW(root->child(g_vdb)->readBound(0.0), openvdb::LookupError);
}

TEST_F(SceneFileTest, ObjectIsTheFilesVDBObjectAtTheChildOnly)
{
	// The root says that it has no object and gives null when asked for one, rather than throwing.
	EXPECT_FALSE(m_root->hasObject());
	EXPECT_FALSE(m_root->readObject(0.0));
	EXPECT_TRUE(m_child->hasObject());

	const ConstObjectPtr object = m_child->readObject(0.0);
	ASSERT_TRUE(object);
	EXPECT_EQ(object->typeId(), static_cast<Ostrel::TypeId>(VDBObjectTypeId));
	// Time plays no part: another time gives the same object, not an equal one.
	EXPECT_EQ(m_child->readObject(1.0).get(), object.get());
	// Children are new on each lookup, but all of them share the object, so a grid read through
	// one is there for the others too.
	EXPECT_EQ(m_root->child(g_vdb)->readObject(0.0).get(), object.get());
	EXPECT_EQ(m_root->scene({g_vdb})->readObject(0.0).get(), object.get());

	const auto vdb = boost::static_pointer_cast<const VDBObject>(object);
	EXPECT_EQ(vdb->fileName(), m_child->fileName());
	EXPECT_TRUE(vdb->unmodifiedFromFile());
	std::vector<std::string> names = vdb->gridNames();
	// Sorted first, so that the check does not depend on the order in which the table lists its
	// grids.
	std::sort(names.begin(), names.end());
	EXPECT_THAT(names, ElementsAre("density", "temperature"));
}

TEST_F(SceneFileTest, TransformIsTheIdentityEverywhere)
{
	for (bool atRoot : {true, false})
	{
		SCOPED_TRACE(atRoot ? "root" : "child");
		const SceneInterface *s = location(atRoot);
		const ConstDataPtr first = s->readTransform(0.0);
		const ConstDataPtr second = s->readTransform(0.0);
		ASSERT_TRUE(first && second);
		// Each read gives data of its own, so one caller's transform is never another's.
		EXPECT_NE(first.get(), second.get());
		for (const ConstDataPtr &t : {first, second})
		{
			// Has to stop the test on a mismatch, because the static cast below trusts this type.
			ASSERT_EQ(t->typeId(), M44dDataTypeId);
			EXPECT_EQ(static_cast<const M44dData *>(t.get())->readable(), Imath::M44d());
		}
		// Asked at another time than above, with the same identity expected.
		const Imath::M44d m = s->readTransformAsMatrix(2.0);
		for (int i = 0; i < 4; ++i)
		{
			for (int j = 0; j < 4; ++j)
			{
				EXPECT_EQ(m[i][j], i == j ? 1.0 : 0.0) << i << "," << j;
			}
		}
	}
}

TEST_F(SceneFileTest, NoAttributesTagsSetsOrPrimitiveVariables)
{
	for (bool atRoot : {true, false})
	{
		SCOPED_TRACE(atRoot ? "root" : "child");
		const SceneInterface *s = location(atRoot);
		// Filled beforehand, so that a call which merely leaves the list alone is not taken for
		// one that empties it.
		SceneInterface::NameList names = {"a", "b"};
		s->attributeNames(names);
		EXPECT_THAT(names, IsEmpty());
		EXPECT_FALSE(s->hasAttribute("density"));
		EXPECT_FALSE(s->readAttribute("density", 0.0));

		for (int filter : {SceneInterface::LocalTag, SceneInterface::DescendantTag, SceneInterface::EveryTag})
		{
			names = {"a", "b"};
			s->readTags(names, filter);
			EXPECT_THAT(names, IsEmpty());
			EXPECT_FALSE(s->hasTag("a", filter));
		}

		for (bool descendants : {true, false})
		{
			EXPECT_THAT(s->setNames(descendants), IsEmpty());
			EXPECT_TRUE(s->readSet("a", descendants).isEmpty());
		}

		EXPECT_THAT(s->readObjectPrimitiveVariables({"P", "density"}, 0.0), IsEmpty());

		// Starts from a hash that is not the default, so that overwriting it would be noticed as
		// well as appending too much.
		MurmurHash setHash(1, 2);
		s->hashSet("lights", setHash);
		MurmurHash expected(1, 2);
		expected.appendRaw("lights", 7); // the scene layer's contribution: the name and its zero byte
		EXPECT_EQ(setHash, expected);
	}
}

// Refused writes

struct RefusedWrite
{
	// Shown when a check fails, since all rows run inside a single test.
	const char *label;
	// Takes the location as its argument, so the same call can be made at the root and at the
	// child.
	std::function<void(SceneInterface &)> write;
	// The complete message expected; apart from writeSet, the refusals carry an empty one.
	const char *message;
};

TEST_F(SceneFileTest, WritesAreRefusedAndChangeNothing)
{
	const Ostrel::M44dDataPtr transform = new M44dData();
	PathMatcher set;
	set.addPath(SceneInterface::Path{g_vdb});
	// The rows with null or empty arguments expect the same refusal as the others, so the refusal
	// has to come before the argument is looked at. The closures refer to transform and set above,
	// which outlive the array.
	const RefusedWrite writes[] = {
	    {"writeBound", [](SceneInterface &s) { s.writeBound(Imath::Box3d(Imath::V3d(0.0), Imath::V3d(1.0)), 0.0); }, ""},
	    {"writeTransform", [&](SceneInterface &s) { s.writeTransform(transform.get(), 0.0); }, ""},
	    {"writeTransformNull", [](SceneInterface &s) { s.writeTransform(nullptr, 1.0); }, ""},
	    {"writeAttribute", [&](SceneInterface &s) { s.writeAttribute("a", transform.get(), 0.0); }, ""},
	    {"writeTags",
	     [](SceneInterface &s) {
		     s.writeTags({"a", "b"});
	     },
	     ""},
	    {"writeSet", [&](SceneInterface &s) { s.writeSet("a", set); }, "VDBScene::writeSet() Not supported"},
	    {"writeSetEmpty", [](SceneInterface &s) { s.writeSet("", PathMatcher()); }, "VDBScene::writeSet() Not supported"},
	    {"writeObject", [&](SceneInterface &s) { s.writeObject(transform.get(), 0.0); }, ""},
	    {"writeObjectNull", [](SceneInterface &s) { s.writeObject(nullptr, 0.0); }, ""},
	};
	// Taken before the refused calls, for comparison afterwards.
	const ConstObjectPtr object = m_child->readObject(0.0);
	const Imath::Box3d bound = m_root->readBound(0.0);
	for (bool atRoot : {true, false})
	{
		for (const RefusedWrite &w : writes)
		{
			EXPECT_THAT([&] { w.write(*location(atRoot)); }, ThrowsMessage<NotImplementedException>(StrEq(w.message)))
			    << (atRoot ? "root " : "child ") << w.label;
		}
	}
	// The same object by address, so no refused write replaced it.
	EXPECT_EQ(m_child->readObject(0.0).get(), object.get());
	EXPECT_EQ(m_child->readBound(0.0), bound);
	EXPECT_FALSE(m_root->hasAttribute("a"));
	EXPECT_THAT(m_child->setNames(), IsEmpty());
}

// Scene hashes: the scene layer's part, the kind, then the file name and the location only

void appendText(MurmurHash &h, const std::string &text)
{
	// The terminating zero is hashed too, which keeps neighbouring texts apart: "ab" then "c"
	// gives other bytes than "a" then "bc".
	h.appendRaw(text.c_str(), text.size() + 1);
}

// Appends the kind as four bytes, lowest first, whatever the byte order of the machine: 0x01020304
// becomes 04 03 02 01.
void appendKind(MurmurHash &h, uint32_t kind)
{
	const unsigned char bytes[4] = {static_cast<unsigned char>(kind), static_cast<unsigned char>(kind >> 8),
	                                static_cast<unsigned char>(kind >> 16), static_cast<unsigned char>(kind >> 24)};
	h.appendRaw(bytes, 4);
}

void appendFlag(MurmurHash &h, bool flag)
{
	// Exactly one byte of value 0 or 1, independent of how the compiler stores a bool.
	const unsigned char byte = flag ? 1 : 0;
	h.appendRaw(&byte, 1);
}

// What a location appends for a hash kind, after the scene layer's own part (the location's type
// name) and the kind itself.
enum class Appended
{
	// The name as it was passed to open the scene, with its closing zero.
	FileName,
	// One byte, 1 at the root and 0 at the child.
	AtRootFlag,
};

// One kind at one location and the pieces expected there.
struct SceneHashRow
{
	// A plain number, so that the table can also hold values for which there is no named kind.
	uint32_t kind;
	bool atRoot;
	// In the order in which they are appended; swapping two pieces gives another hash.
	std::vector<Appended> appended;
};

// Kinds 0, 1, 6 and the large value add nothing, so they hash alike at root and child. Kind 3 adds
// the file name only at the child, and kind 4 never does, so its hash is the same for every file.
// Kind 5 adds the same pieces as kinds 2 and 4 together.
const SceneHashRow g_sceneHashRows[] = {
    {0, true, {}},
    {0, false, {}},
    {1, true, {}},
    {1, false, {}},
    {2, true, {Appended::FileName}},
    {2, false, {Appended::FileName}},
    {3, true, {Appended::AtRootFlag}},
    {3, false, {Appended::AtRootFlag, Appended::FileName}},
    {4, true, {Appended::AtRootFlag}},
    {4, false, {Appended::AtRootFlag}},
    {5, true, {Appended::FileName, Appended::AtRootFlag}},
    {5, false, {Appended::FileName, Appended::AtRootFlag}},
    {6, true, {}},
    {6, false, {}},
    {0x01020304u, true, {}},
    {0x01020304u, false, {}},
};

TEST_F(SceneFileTest, HashBytesForEveryKindAtBothLocations)
{
	// An arbitrary start that is not the default, to show that the call appends to the hash it is
	// given.
	const MurmurHash start(0x0123456789abcdefull, 42);
	for (const SceneHashRow &row : g_sceneHashRows)
	{
		MurmurHash expected = start;
		// The part contributed by the scene layer: the type name, then the kind, ahead of anything
		// specific to the location.
		appendText(expected, "VDBScene");
		appendKind(expected, row.kind);
		for (Appended piece : row.appended)
		{
			if (piece == Appended::FileName)
			{
				appendText(expected, m_fileName);
			}
			else
			{
				appendFlag(expected, row.atRoot);
			}
		}

		MurmurHash h = start;
		// The time does not appear in the expected bytes, so a hash that took it in would fail.
		location(row.atRoot)->hash(static_cast<SceneInterface::HashType>(row.kind), 3.5, h);
		EXPECT_EQ(h, expected) << "kind " << row.kind << (row.atRoot ? " at the root" : " at the child");
	}
}

TEST_F(SceneFileTest, HashesDependOnTheFileNameNotTheContents)
{
	const auto hashOf = [](const SceneInterface *s, SceneInterface::HashType kind)
	{
		MurmurHash h;
		s->hash(kind, 0.0, h);
		return h;
	};
	const SceneInterface::HashType kinds[] = {SceneInterface::BoundHash, SceneInterface::ObjectHash, SceneInterface::ChildNamesHash,
	                                          SceneInterface::HierarchyHash};
	// Keyed by the kind and by whether the location is the root.
	std::map<std::pair<SceneInterface::HashType, bool>, MurmurHash> before;
	for (SceneInterface::HashType kind : kinds)
	{
		before[std::make_pair(kind, true)] = hashOf(m_root.get(), kind);
		before[std::make_pair(kind, false)] = hashOf(m_child.get(), kind);
	}
	// Both pointers have to go, since the child alone would keep the root and the open file alive
	// while the file is rewritten.
	m_child.reset();
	m_root.reset();

	// Other grid, other size, same file name: the bound and the object change, yet the hashes must
	// not.
	writeVDB(m_fileName, {makeBoxGrid("other", 2.0, openvdb::Coord(-5), openvdb::Coord(5), 7.0f)});
	const SceneInterfacePtr rewritten = openScene(m_fileName);
	// The same file under another spelling. The text of the name is hashed, so it counts as a
	// different file.
	const SceneInterfacePtr otherName = openScene(m_directory.path().string() + "/./a.vdb");
	for (SceneInterface::HashType kind : kinds)
	{
		EXPECT_EQ(hashOf(rewritten.get(), kind), before[std::make_pair(kind, true)]) << kind;
		EXPECT_EQ(hashOf(rewritten->child(g_vdb).get(), kind), before[std::make_pair(kind, false)]) << kind;
	}
	EXPECT_NE(hashOf(otherName.get(), SceneInterface::BoundHash), before[std::make_pair(SceneInterface::BoundHash, true)]);
	EXPECT_NE(hashOf(otherName->child(g_vdb).get(), SceneInterface::HierarchyHash),
	          before[std::make_pair(SceneInterface::HierarchyHash, false)]);
	// The names of the children do not depend on the file, so this hash leaves the file name out
	// and stays equal.
	EXPECT_EQ(hashOf(otherName.get(), SceneInterface::ChildNamesHash), before[std::make_pair(SceneInterface::ChildNamesHash, true)]);
}

// A file written by OpenVDB's own command-line tool, checked against vdb_print's report of it

struct PrintedGrid
{
	// Starts at a value that no grid can have, so a line missing from the report fails the
	// comparison later on.
	int64_t activeVoxels = -1;
	openvdb::Coord min, max;
	// Zero likewise stands for not found; the tolerance used below is a fraction of this value, so
	// it would be zero as well.
	double voxelSize = 0.0;
};

// Runs a command through the shell and returns its standard output. The callers add 2>&1 so that
// error messages are part of it. If no pipe can be opened the result is empty, and the parser then
// finds no grids.
std::string runAndCapture(const std::string &command)
{
	std::string output;
	if (FILE *pipe = ::popen(command.c_str(), "r"))
	{
		char buffer[4096];
		size_t n;
		// Reads until nothing more comes. The buffer has no closing zero, so the count is passed
		// along when appending.
		while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
		{
			output.append(buffer, n);
		}
		// pclose waits for the command and returns its status. A bad one is recorded as a failure
		// with the output, but the test goes on.
		if (::pclose(pipe) != 0)
		{
			ADD_FAILURE() << command << " failed:\n" << output;
		}
	}
	return output;
}

/// The rest of the line after the prefix, leading blanks ignored; nullopt when it does not start so.
std::optional<std::string> after(const std::string &line, const std::string &prefix)
{
	const size_t start = line.find_first_not_of(' ');
	// The first test covers empty and blank lines. compare() copes with a line shorter than the
	// prefix, which simply does not match. For "  voxel size: 0.1" and the prefix "voxel size:"
	// the result is " 0.1".
	if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0)
	{
		return std::nullopt;
	}
	return line.substr(start + prefix.size());
}

// Goes through the report line by line: a name line opens a record, and the lines after it fill
// that record until the next name.
std::map<std::string, PrintedGrid> parseVdbPrint(const std::string &report)
{
	std::map<std::string, PrintedGrid> grids;
	// Points into the map. A std::map does not move its elements when others are added, so the
	// pointer stays valid.
	PrintedGrid *current = nullptr;
	std::istringstream lines(report);
	std::string line;
	while (std::getline(lines, line))
	{
		// Asking rfind to search at position 0 only is a test for the start of the line. The name
		// must not be indented, and the 6 below is the length of this prefix.
		if (line.rfind("Name: ", 0) == 0)
		{
			current = &grids[line.substr(6)];
		}
		else if (!current)
		{
			// Whatever stands before the first name belongs to no grid.
			continue;
		}
		else if (const auto voxels = after(line, "Number of active voxels:"))
		{
			std::string digits = *voxels;
			// The count is printed in groups, so "1,234,567" has to become 1234567; stoll would
			// stop at the first comma and return 1.
			digits.erase(std::remove_if(digits.begin(), digits.end(), [](char c) { return c == ',' || c == ' '; }), digits.end());
			current->activeVoxels = std::stoll(digits);
		}
		else if (const auto box = after(line, "Bounding box of active voxels:"))
		{
			int c[6];
			// The box is taken over only if all six numbers were read; otherwise the corners keep
			// their zeros.
			if (std::sscanf(box->c_str(), " [%d, %d, %d] -> [%d, %d, %d]", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]) == 6)
			{
				current->min = openvdb::Coord(c[0], c[1], c[2]);
				current->max = openvdb::Coord(c[3], c[4], c[5]);
			}
		}
		else if (const auto size = after(line, "voxel size:"))
		{
			// stod skips leading blanks and ignores what follows the number.
			current->voxelSize = std::stod(*size);
		}
	}
	return grids;
}

TEST(VDBSceneEndToEnd, FileWrittenByVdbToolMatchesVdbPrint)
{
	// The shell reports zero only when it finds both tools. Where they are missing the test is
	// skipped rather than failed.
	if (std::system("command -v vdb_tool >/dev/null 2>&1 && command -v vdb_print >/dev/null 2>&1") != 0)
	{
		GTEST_SKIP() << "vdb_tool and vdb_print (libopenvdb-tools) are not installed";
	}
	initializeOpenVDB();
	TemporaryDirectory directory;
	// The blank in the name is why the commands below put the path in quotes.
	const std::string file = directory.file("two spheres.vdb");
	runAndCapture("vdb_tool -sphere d=32 r=1.5 n=ball -sphere d=16 r=0.5 c=2,0,0 n=pebble -o '" + file + "' 2>&1");
	const std::map<std::string, PrintedGrid> printed = parseVdbPrint(runAndCapture("vdb_print -l '" + file + "' 2>&1"));
	// Stops here if the report was not understood; the loop below would otherwise run over too few
	// grids and check little.
	ASSERT_EQ(printed.size(), 2u);

	const SceneInterfacePtr root = openScene(file);
	const ConstVDBObjectPtr object = boost::dynamic_pointer_cast<const VDBObject>(root->child(g_vdb)->readObject(0.0));
	ASSERT_TRUE(object);
	std::vector<std::string> names = object->gridNames();
	std::sort(names.begin(), names.end());
	EXPECT_THAT(names, ElementsAre("ball", "pebble"));

	// The recorded metadata, read without touching the voxels, agrees with what vdb_print counts.
	const VDBObjectPtr copy = object->copy();
	// Starts out empty and grows by the two corners of each grid.
	Imath::Box3d expectedBound;
	for (const auto &[name, grid] : printed)
	{
		SCOPED_TRACE(name);
		const CompoundObjectPtr metadata = copy->metadata(name);
		const auto *count = metadata->member<Int64Data>("file_voxel_count");
		const auto *min = metadata->member<V3iData>("file_bbox_min");
		const auto *max = metadata->member<V3iData>("file_bbox_max");
		// All three entries are dereferenced below, so a missing one has to end the test.
		ASSERT_TRUE(count && min && max);
		EXPECT_EQ(count->readable(), grid.activeVoxels);
		EXPECT_EQ(min->readable(), Imath::V3i(grid.min.x(), grid.min.y(), grid.min.z()));
		EXPECT_EQ(max->readable(), Imath::V3i(grid.max.x(), grid.max.y(), grid.max.z()));

		// Goes through the const overload, as the object is const, and reads the voxels so that
		// their real count can be compared with the recorded one.
		const openvdb::GridBase::ConstPtr loaded = object->findGrid(name);
		ASSERT_TRUE(loaded);
		EXPECT_EQ(static_cast<int64_t>(loaded->activeVoxelCount()), grid.activeVoxels);
		const double voxelSize = loaded->voxelSize()[0];
		EXPECT_NEAR(voxelSize, grid.voxelSize, 0.005 * grid.voxelSize) << "vdb_print rounds the voxel size";
		// Half a voxel is added around the index box before scaling: an index minimum of -16 at
		// voxel size 0.1 becomes -1.65. The size comes from the loaded grid, because the rounded
		// one from the report would be too coarse for the final tolerance.
		expectedBound.extendBy(Imath::V3d(grid.min.x() - 0.5, grid.min.y() - 0.5, grid.min.z() - 0.5) * voxelSize);
		expectedBound.extendBy(Imath::V3d(grid.max.x() + 0.5, grid.max.y() + 0.5, grid.max.z() + 0.5) * voxelSize);
	}
	// Asking for metadata has not marked the copy as changed.
	EXPECT_TRUE(copy->unmodifiedFromFile());

	const Imath::Box3d bound = root->readBound(0.0);
	for (int axis = 0; axis < 3; ++axis)
	{
		// The object's bound is in single precision while the expected one is computed in double,
		// hence the tolerance.
		EXPECT_NEAR(bound.min[axis], expectedBound.min[axis], 1e-5) << axis;
		EXPECT_NEAR(bound.max[axis], expectedBound.max[axis], 1e-5) << axis;
	}
}

} // namespace
