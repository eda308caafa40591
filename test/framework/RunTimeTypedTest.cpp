/*
 * Exercises two registries that work side by side: the type registry, which maps ids to names and
 * base types, and the object factory, which maps ids and names to creators. The local test types
 * register themselves through static description objects, so their entries exist before a test
 * runs. The tests then look types up in both directions, walk the base chain of an instance, and
 * create objects by id and by name. Duplicate and unknown registrations must fail without changing
 * what is already recorded, since the registries are shared by the tests in this program.
 */
#include "Ostrel/BlindDataHolder.h"
#include "Ostrel/Exception.h"
#include "Ostrel/Object.h"
#include "Ostrel/RunTimeTyped.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelScene/VisibleRenderable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Ostrel;
using testing::HasSubstr;
using testing::ThrowsMessage;

namespace
{

// Constants, so they are set before the static descriptions below use them to register. The tests
// also use 189999, 190098 and 190099 as ids that nobody registered; giving one of those to a new
// type would break them.
const TypeId g_testObjectTypeId = static_cast<TypeId>(190000);
const TypeId g_unfactoriedTypeId = static_cast<TypeId>(190001);
const TypeId g_testRenderableTypeId = static_cast<TypeId>(190002);

class TestObject : public Object
{
  public:
	OSTREL_DECLARE_OBJECT(TestObject, g_testObjectTypeId, "TestObject", Object)
};

// Constructing this enters the type in both the type registry and the factory; the tests that
// create a TestObject depend on it.
static Object::TypeDescription<TestObject> g_testObjectDescription;

// Known to the type registry only, so the factory cannot make it.
class UnfactoriedObject : public Object
{
  public:
	OSTREL_DECLARE_OBJECT(UnfactoriedObject, g_unfactoriedTypeId, "UnfactoriedObject", Object)
};

static Object::AbstractTypeDescription<UnfactoriedObject> g_unfactoriedDescription;

// A concrete leaf under VisibleRenderable, which the factory cannot make itself. It gives the
// chain test an instance with five ancestors up to RunTimeTyped.
class TestRenderable : public OstrelScene::VisibleRenderable
{
  public:
	OSTREL_DECLARE_OBJECT(TestRenderable, g_testRenderableTypeId, "TestRenderable", OstrelScene::VisibleRenderable)
	void render(OstrelScene::Renderer *) const override {}
	Imath::Box3f bound() const override { return Imath::Box3f(); }
};

static Object::TypeDescription<TestRenderable> g_testRenderableDescription;

// One expected registry entry, the parameter of FixedTypeTest.
struct RegisteredType
{
	TypeId id;
	const char *name;
	TypeId base;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RegisteredType. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const RegisteredType &t, std::ostream *o)
{
	*o << t.id << " \"" << t.name << "\"";
}

class FixedTypeTest : public testing::TestWithParam<RegisteredType>
{
};

} // namespace

// The ids that plug-ins build on never change.
INSTANTIATE_TEST_SUITE_P(RunTimeTypedTest, FixedTypeTest,
                         testing::Values(RegisteredType{static_cast<TypeId>(1), "Object", RunTimeTypedTypeId},
                                         RegisteredType{static_cast<TypeId>(52), "BlindDataHolder", ObjectTypeId},
                                         RegisteredType{static_cast<TypeId>(108000), "Renderable", BlindDataHolderTypeId},
                                         RegisteredType{static_cast<TypeId>(108018), "VisibleRenderable", RenderableTypeId},
                                         RegisteredType{static_cast<TypeId>(108090), "SceneInterface", RunTimeTypedTypeId},
                                         RegisteredType{RunTimeTypedTypeId, "RunTimeTyped", InvalidTypeId},
                                         RegisteredType{CompoundObjectTypeId, "CompoundObject", ObjectTypeId},
                                         RegisteredType{IntDataTypeId, "IntData", DataTypeId},
                                         RegisteredType{V3iTypedDataTypeId, "V3iTypedData", DataTypeId},
                                         RegisteredType{V3iDataTypeId, "V3iData", V3iTypedDataTypeId},
                                         RegisteredType{g_testObjectTypeId, "TestObject", ObjectTypeId}),
                         [](const testing::TestParamInfo<RegisteredType> &info) { return std::string(info.param.name); });

// Checks the lookup from id to name and back, so an entry present in one direction only fails. The
// RunTimeTyped row expects InvalidTypeId as base, which marks the end of the chain.
TEST_P(FixedTypeTest, IsRegisteredWithNameAndBase)
{
	const RegisteredType &t = GetParam();
	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(t.id), t.name);
	EXPECT_EQ(RunTimeTyped::typeIdFromTypeName(t.name), t.id);
	EXPECT_EQ(RunTimeTyped::baseTypeId(t.id), t.base);
}

TEST(RunTimeTypedTest, StaticIdentityMatchesTheFixedIds)
{
	// Literal numbers instead of the named ids: if a named id were changed, comparing against it
	// would still pass.
	EXPECT_EQ(Object::staticTypeId(), 1u);
	EXPECT_STREQ(Object::staticTypeName(), "Object");
	EXPECT_EQ(BlindDataHolder::staticTypeId(), 52u);
	EXPECT_EQ(OstrelScene::Renderable::staticTypeId(), 108000u);
	EXPECT_EQ(OstrelScene::VisibleRenderable::staticTypeId(), 108018u);
	EXPECT_EQ(OstrelScene::SceneInterface::staticTypeId(), 108090u);
	EXPECT_STREQ(OstrelScene::SceneInterface::staticTypeName(), "SceneInterface");
}

TEST(RunTimeTypedTest, UnknownTypesGiveEmptyAnswers)
{
	// A failed lookup answers with an empty name or InvalidTypeId and does not throw, for a null
	// name as well.
	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(static_cast<TypeId>(189999)), "");
	EXPECT_EQ(RunTimeTyped::typeIdFromTypeName("NoSuchType"), InvalidTypeId);
	EXPECT_EQ(RunTimeTyped::typeIdFromTypeName(nullptr), InvalidTypeId);
	EXPECT_EQ(RunTimeTyped::baseTypeId(static_cast<TypeId>(189999)), InvalidTypeId);
}

TEST(RunTimeTypedTest, InstanceOfWalksTheWholeChain)
{
	const TestRenderable r;
	EXPECT_EQ(r.typeId(), g_testRenderableTypeId);
	EXPECT_STREQ(r.typeName(), "TestRenderable");

	// The static type is now the root class, so the right answer has to come from the object
	// itself through a virtual call.
	const RunTimeTyped &base = r;
	EXPECT_EQ(base.typeId(), g_testRenderableTypeId);
	for (TypeId id :
	     {g_testRenderableTypeId, VisibleRenderableTypeId, RenderableTypeId, BlindDataHolderTypeId, ObjectTypeId, RunTimeTypedTypeId})
	{
		EXPECT_TRUE(base.isInstanceOf(id)) << id;
	}
	for (const char *name : {"TestRenderable", "VisibleRenderable", "Renderable", "BlindDataHolder", "Object", "RunTimeTyped"})
	{
		EXPECT_TRUE(base.isInstanceOf(name)) << name;
	}
	// SceneInterface shares the root but lies on another branch. InvalidTypeId is what the root
	// reports as its base, yet it must not count as an ancestor.
	EXPECT_FALSE(base.isInstanceOf(SceneInterfaceTypeId));
	EXPECT_FALSE(base.isInstanceOf(g_testObjectTypeId));
	EXPECT_FALSE(base.isInstanceOf(InvalidTypeId));
	// Names match exactly and case-sensitively.
	for (const char *name : {"SceneInterface", "object", "Obj", "Objects", "", static_cast<const char *>(nullptr)})
	{
		EXPECT_FALSE(base.isInstanceOf(name)) << (name ? name : "null");
	}
}

TEST(RunTimeTypedTest, RegisteringTwiceIsAnError)
{
	// The two ways to collide: a taken id under a new name, then a new id under a taken name. The
	// message has to carry whichever value was taken.
	EXPECT_THAT([] { RunTimeTyped::registerType(g_testObjectTypeId, "AnotherName", ObjectTypeId); },
	            ThrowsMessage<InvalidArgumentException>(HasSubstr("190000")));
	EXPECT_THAT([] { RunTimeTyped::registerType(static_cast<TypeId>(190099), "TestObject", ObjectTypeId); },
	            ThrowsMessage<InvalidArgumentException>(HasSubstr("TestObject")));
	// A failed registration records nothing.
	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(static_cast<TypeId>(190099)), "");
	// The other half of the rollback: the name refused because of its id must not resolve either.
	EXPECT_EQ(RunTimeTyped::typeIdFromTypeName("AnotherName"), InvalidTypeId);

	// The factory makes its own duplicate checks. Here id and name are both taken, and the message
	// must at least carry the id; the next call reuses the name alone.
	EXPECT_THAT([] { Object::registerType(g_testObjectTypeId, "TestObject", &Object::TypeDescription<TestObject>::creator); },
	            ThrowsMessage<InvalidArgumentException>(HasSubstr("190000")));
	EXPECT_THAT([] { Object::registerType(static_cast<TypeId>(190098), "TestObject", &Object::TypeDescription<TestObject>::creator); },
	            ThrowsMessage<InvalidArgumentException>(HasSubstr("TestObject")));
	EXPECT_FALSE(Object::isType(static_cast<TypeId>(190098)));
}

TEST(ObjectFactoryTest, TypeDescriptionRegistersWithBoth)
{
	EXPECT_TRUE(Object::isType(g_testObjectTypeId));
	EXPECT_TRUE(Object::isType("TestObject"));

	// The returned pointer is the sole owner, hence the count of 1, and a second create() must
	// give a separate object.
	const ObjectPtr byId = Object::create(g_testObjectTypeId);
	ASSERT_TRUE(byId);
	EXPECT_EQ(byId->typeId(), g_testObjectTypeId);
	EXPECT_EQ(byId->refCount(), 1);
	const ObjectPtr byName = Object::create("TestObject");
	ASSERT_TRUE(byName);
	EXPECT_EQ(byName->typeId(), g_testObjectTypeId);
	EXPECT_NE(byId, byName);

	EXPECT_EQ(Object::create(BlindDataHolderTypeId)->typeId(), BlindDataHolderTypeId);
	EXPECT_EQ(Object::create("StringData")->typeId(), StringDataTypeId);
}

TEST(ObjectFactoryTest, UnknownAndAbstractTypesAreRefused)
{
	EXPECT_THAT([] { Object::create(static_cast<TypeId>(189999)); }, ThrowsMessage<InvalidArgumentException>(HasSubstr("189999")));
	EXPECT_THAT([] { Object::create("NoSuchType"); }, ThrowsMessage<InvalidArgumentException>(HasSubstr("NoSuchType")));

	// Abstract types are known to the type registry but have no factory entry.
	for (TypeId id : {ObjectTypeId, DataTypeId, RenderableTypeId, VisibleRenderableTypeId, g_unfactoriedTypeId})
	{
		// The name is found, so the refusal that follows comes from the missing creator and not
		// from an unknown type.
		EXPECT_FALSE(RunTimeTyped::typeNameFromTypeId(id).empty()) << id;
		EXPECT_FALSE(Object::isType(id)) << id;
		EXPECT_THROW(Object::create(id), InvalidArgumentException) << id;
	}
	EXPECT_FALSE(Object::isType("Object"));
	EXPECT_FALSE(Object::isType("NoSuchType"));

	// copy() goes through the factory, so it needs an entry.
	const UnfactoriedObject o;
	EXPECT_THAT([&] { o.copy(); }, ThrowsMessage<InvalidArgumentException>(HasSubstr("190001")));
}
