/*
 * Tests how SceneInterface picks a scene format by file extension and open mode, using a stub
 * format that touches no file. Two static descriptions register the stub, once for reading and
 * once for reading and writing, and create() then has to find the right creator or refuse with the
 * file name in the message. The remaining tests cover the list of extensions, the conversion
 * between paths and text, and the answers of the base class that a format inherits.
 */
#include "Ostrel/Exception.h"
#include "OstrelScene/SceneInterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace OstrelScene;
using Ostrel::InvalidArgumentException;
using Ostrel::MurmurHash;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;
using testing::ThrowsMessage;

// Values that scene formats and their callers exchange.
static_assert(sizeof(SceneInterface::HashType) == 4);
// Checked at compile time, so renumbering an enumerator stops the build instead of changing the
// meaning of numbers that callers pass.
static_assert(SceneInterface::BoundHash == 2 && SceneInterface::ObjectHash == 3 && SceneInterface::ChildNamesHash == 4 &&
              SceneInterface::HierarchyHash == 5);
static_assert(SceneInterface::ThrowIfMissing == 0 && SceneInterface::NullIfMissing == 1 && SceneInterface::CreateIfMissing == 2);
static_assert(SceneInterface::Read == 1);

namespace
{

// A type of its own, so a test that expects it passes only if create() lets the creator's
// exception through without wrapping or replacing it.
struct CreatorFailure : std::runtime_error
{
	using std::runtime_error::runtime_error;
};

// A one-location format that only remembers how it was opened.
class TestScene : public SceneInterface
{
  public:
	// BaseAnswers relies on this type name, because the base hash() appends it.
	OSTREL_DECLARE_RUNTIMETYPED(TestScene, static_cast<Ostrel::TypeId>(190020), "TestScene", SceneInterface)

	TestScene(const std::string &fileName, unsigned int mode) : m_fileName(fileName), m_mode(mode)
	{
		// The failure is chosen by the file name, so a test can provoke it through create()
		// without preparing a file.
		if (fileName.find("unreadable") != std::string::npos)
		{
			throw CreatorFailure("TestScene - cannot read " + fileName);
		}
	}

	// Not part of SceneInterface, which is why the tests cast down to TestScene to read it.
	unsigned int mode() const { return m_mode; }

	// From here on the overrides give fixed answers: an empty box, list or set, an identity
	// matrix, false or null. Output parameters are cleared so that nothing the caller had in them
	// survives, and writes are dropped.
	std::string fileName() const override { return m_fileName; }
	Name name() const override { return Name(); }
	void path(Path &p) const override { p.clear(); }
	Imath::Box3d readBound(double) const override { return Imath::Box3d(); }
	void writeBound(const Imath::Box3d &, double) override {}
	Ostrel::ConstDataPtr readTransform(double) const override { return nullptr; }
	Imath::M44d readTransformAsMatrix(double) const override { return Imath::M44d(); }
	void writeTransform(const Ostrel::Data *, double) override {}
	bool hasAttribute(const Name &) const override { return false; }
	void attributeNames(NameList &attrs) const override { attrs.clear(); }
	Ostrel::ConstObjectPtr readAttribute(const Name &, double) const override { return nullptr; }
	void writeAttribute(const Name &, const Ostrel::Object *, double) override {}
	bool hasTag(const Name &, int) const override { return false; }
	void readTags(NameList &tags, int) const override { tags.clear(); }
	void writeTags(const NameList &) override {}
	NameList setNames(bool) const override { return {}; }
	Ostrel::PathMatcher readSet(const Name &, bool, const Ostrel::Canceller *) const override { return {}; }
	void writeSet(const Name &, const Ostrel::PathMatcher &) override {}
	bool hasObject() const override { return false; }
	Ostrel::ConstObjectPtr readObject(double, const Ostrel::Canceller *) const override { return nullptr; }
	PrimitiveVariableMap readObjectPrimitiveVariables(const std::vector<Ostrel::InternedString> &, double) const override { return {}; }
	void writeObject(const Ostrel::Object *, double) override {}
	bool hasChild(const Name &) const override { return false; }
	void childNames(NameList &names) const override { names.clear(); }
	SceneInterfacePtr child(const Name &, MissingBehaviour) override { return nullptr; }
	ConstSceneInterfacePtr child(const Name &, MissingBehaviour) const override { return nullptr; }
	SceneInterfacePtr createChild(const Name &) override { return nullptr; }
	SceneInterfacePtr scene(const Path &, MissingBehaviour) override { return nullptr; }
	ConstSceneInterfacePtr scene(const Path &, MissingBehaviour) const override { return nullptr; }

  private:
	std::string m_fileName;
	unsigned int m_mode;
};

// Registration happens when these objects are constructed, before the tests run. One extension
// offers Read, the other Read and Write, and neither offers Append, which the refusal and listing
// tests count on.
const SceneInterface::FileFormatDescription<TestScene> g_readOnly(".ostreltest", SceneInterface::Read);
const SceneInterface::FileFormatDescription<TestScene> g_readWrite(".ostreltestrw", SceneInterface::Read | SceneInterface::Write);

} // namespace

TEST(SceneInterfaceTest, OpensKnownExtensionsThroughTheCreator)
{
	// The dot in the folder name must not be taken for the start of the extension.
	const SceneInterfacePtr scene = SceneInterface::create("/some.dir/scene.ostreltest", SceneInterface::Read);
	ASSERT_TRUE(scene);
	EXPECT_EQ(scene->refCount(), 1);
	EXPECT_EQ(scene->typeId(), TestScene::staticTypeId());
	EXPECT_EQ(scene->fileName(), "/some.dir/scene.ostreltest");
	EXPECT_EQ(static_cast<const TestScene *>(scene.get())->mode(), unsigned(SceneInterface::Read));
	EXPECT_TRUE(scene->isInstanceOf(Ostrel::SceneInterfaceTypeId));

	// The extension starts at the last dot: "a.b.ostreltestrw" gives ".ostreltestrw". The creator
	// receives the combined mode unchanged.
	const SceneInterfacePtr both = SceneInterface::create("a.b.ostreltestrw", SceneInterface::Read | SceneInterface::Write);
	EXPECT_EQ(static_cast<const TestScene *>(both.get())->mode(), unsigned(SceneInterface::Read | SceneInterface::Write));

	// Extensions in any case, as users and other systems write them; the name is kept as given.
	for (const char *fileName : {"SCENE.OSTRELTEST", "Scene.OstrelTest"})
	{
		const SceneInterfacePtr upper = SceneInterface::create(fileName, SceneInterface::Read);
		ASSERT_TRUE(upper) << fileName;
		EXPECT_EQ(upper->fileName(), fileName);
	}
}

TEST(SceneInterfaceTest, RefusesWhatNoFormatOffers)
{
	struct Row
	{
		const char *fileName;
		unsigned int mode;
	};
	// The first four rows fail on the extension: unknown, missing, belonging to a folder, or
	// followed by another one. The others ask for a mode the format lacks, and a combined mode
	// needs every one of its bits offered, so Read with Write fails for the read-only format.
	const Row rows[] = {
	    {"scene.nothing", SceneInterface::Read},
	    {"scene", SceneInterface::Read},
	    {"scene.ostreltest/inside", SceneInterface::Read},
	    {"scene.ostreltest.old", SceneInterface::Read},
	    {"scene.ostreltest", SceneInterface::Write},
	    {"scene.ostreltest", SceneInterface::Append},
	    {"scene.ostreltest", SceneInterface::Read | SceneInterface::Write},
	    {"scene.ostreltestrw", SceneInterface::Append},
	    {"scene.ostreltestrw", SceneInterface::Read | SceneInterface::Append},
	};
	for (const Row &row : rows)
	{
		// The name is expected in quotes, exactly as given, so the user can tell which file was
		// refused.
		EXPECT_THAT([&] { SceneInterface::create(row.fileName, row.mode); },
		            ThrowsMessage<InvalidArgumentException>(HasSubstr(std::string("\"") + row.fileName + "\"")))
		    << row.fileName << " in mode " << row.mode;
	}
}

TEST(SceneInterfaceTest, CreatorExceptionsPassThrough)
{
	EXPECT_THAT([] { SceneInterface::create("unreadable.ostreltest", SceneInterface::Read); },
	            ThrowsMessage<CreatorFailure>("TestScene - cannot read unreadable.ostreltest"));
}

TEST(SceneInterfaceTest, RegisteringAnExtensionTwiceIsAnError)
{
	EXPECT_THAT(
	    [] {
		    // Write does not overlap the Read already registered, and the call still fails: an
		    // extension can be registered once, whatever the modes. The refused Write open
		    // afterwards shows that the modes were not merged.
		    SceneInterface::registerCreator(".ostreltest", SceneInterface::Write,
		                                    &SceneInterface::FileFormatDescription<TestScene>::creator);
	    },
	    ThrowsMessage<InvalidArgumentException>(HasSubstr("\".ostreltest\"")));
	// The first registration stands.
	EXPECT_THROW(SceneInterface::create("scene.ostreltest", SceneInterface::Write), InvalidArgumentException);
}

TEST(SceneInterfaceTest, SupportedExtensions)
{
	const std::vector<std::string> all = SceneInterface::supportedExtensions();
	// A superset, not an exact list, leaves room for formats registered elsewhere in the same
	// program.
	EXPECT_THAT(all, IsSupersetOf({".ostreltest", ".ostreltestrw"}));
	EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
	EXPECT_THAT(SceneInterface::supportedExtensions(SceneInterface::Read), IsSupersetOf({".ostreltest", ".ostreltestrw"}));
	// Contains compares whole elements, so ".ostreltestrw" in the list does not count as
	// ".ostreltest".
	EXPECT_THAT(SceneInterface::supportedExtensions(SceneInterface::Write), AllOf(Contains(".ostreltestrw"), Not(Contains(".ostreltest"))));
	EXPECT_THAT(SceneInterface::supportedExtensions(SceneInterface::Append),
	            AllOf(Not(Contains(".ostreltestrw")), Not(Contains(".ostreltest"))));
}

TEST(SceneInterfaceTest, PathTextForms)
{
	using Path = SceneInterface::Path;
	const std::pair<Path, const char *> rows[] = {
	    {{}, "/"},
	    {{"a"}, "/a"},
	    {{"a", "b"}, "/a/b"},
	    {{"vdb"}, "/vdb"},
	};
	for (const auto &[path, text] : rows)
	{
		// Both outputs start with old content to prove that the conversions replace it and do not
		// append to it.
		std::string s = "previous";
		SceneInterface::pathToString(path, s);
		EXPECT_EQ(s, text);
		Path back = {"previous"};
		SceneInterface::stringToPath(text, back);
		EXPECT_EQ(back, path) << text;
	}

	// These parse but do not survive a round trip: "//a///b/" gives {"a", "b"}, which is written
	// back as "/a/b". They are therefore tested in one direction.
	const std::pair<const char *, Path> lenient[] = {{"", {}}, {"a/b", {"a", "b"}}, {"//a///b/", {"a", "b"}}};
	for (const auto &[text, path] : lenient)
	{
		Path p;
		SceneInterface::stringToPath(text, p);
		EXPECT_EQ(p, path) << text;
	}
}

TEST(SceneInterfaceTest, BaseAnswers)
{
	const SceneInterfacePtr scene = SceneInterface::create("base.ostreltest", SceneInterface::Read);
	// The qualified call bypasses virtual dispatch, so the base implementation is tested even if
	// TestScene gains an override.
	EXPECT_TRUE(scene->SceneInterface::hasBound());

	MurmurHash h;
	scene->SceneInterface::hash(SceneInterface::BoundHash, 0.0, h);
	// Matching a fresh hash with just the type name appended shows that neither the hash kind nor
	// the time enters the base hash.
	EXPECT_EQ(h, MurmurHash().append(std::string("TestScene")));

	MurmurHash s;
	scene->SceneInterface::hashSet("mySet", s);
	// Here the set's name is all that goes in; the scene's type name does not.
	EXPECT_EQ(s, MurmurHash().append(std::string("mySet")));
}
