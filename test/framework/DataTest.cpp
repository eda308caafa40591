/*
 * Tests the object layer from the bottom up: reference counting, the typed data classes, compound
 * objects, memory accounting and blind data. The same protocol is checked again and again:
 * equality, hash, copy, and saving to an in-memory Archive followed by loading. Two small Object
 * subclasses support this, one counting its live instances and one saving fields under its own
 * version number. Several hash tests rebuild the expected value by hand, so they fix the exact
 * bytes and order that are hashed, not just that equal objects agree.
 */
#include "Ostrel/BlindDataHolder.h"
#include "Ostrel/CompoundObject.h"
#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/ObjectContexts.h"
#include "Ostrel/TypedData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

using namespace Ostrel;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::ThrowsMessage;

namespace
{

// Counts its live instances, so tests can see when the last handle lets go.
class CountedObject : public Object
{
  public:
	// The two test classes take different type ids, 190010 here and 190011 below, because the id
	// is what tells one type from another.
	OSTREL_DECLARE_OBJECT(CountedObject, static_cast<TypeId>(190010), "CountedObject", Object)

	CountedObject() { ++g_live; }
	// Copies have to count as well, since every destructor subtracts one; a defaulted copy
	// constructor would let the counter fall below zero. Assignment creates no instance, so it can
	// stay defaulted.
	CountedObject(const CountedObject &other) : Object(other) { ++g_live; }
	CountedObject &operator=(const CountedObject &) = default;
	~CountedObject() override { --g_live; }

	// Shared by all tests in the process. Tests that use it first assert that it is zero, so an
	// instance left alive by one test makes the next one fail.
	static std::atomic<int> g_live;
};

std::atomic<int> CountedObject::g_live{0};
static Object::TypeDescription<CountedObject> g_countedObjectDescription;

// Saves a count and a member under its own class version, and remembers the version it loaded.
class VersionedObject : public Object
{
  public:
	OSTREL_DECLARE_OBJECT(VersionedObject, static_cast<TypeId>(190011), "VersionedObject", Object)

	int64_t count = 0;
	IntDataPtr member;
	// Set only by load() and not saved as a field. It stays 0 on an object that was never loaded,
	// so finding 3 after loading shows that the number came from the archive.
	unsigned int loadedVersion = 0;

	void save(SaveContext *context) const override
	{
		Object::save(context);
		// The container is named after this class, not the object's dynamic type, and the 3 is
		// stored in it as "ioVersion". Base class fields sit in containers of their own, so each
		// class can change its version independently.
		ArchivePtr container = context->container(staticTypeName(), 3);
		container->write("count", count);
		context->save(member.get(), container.get(), "member");
	}

	void load(LoadContextPtr context) override
	{
		Object::load(context);
		// The second argument is an output: after the call loadedVersion holds the version found
		// in the archive.
		ConstArchivePtr container = context->container(staticTypeName(), loadedVersion);
		count = container->read<int64_t>("count");
		member = context->load<IntData>(container.get(), "member");
	}
};

static Object::TypeDescription<VersionedObject> g_versionedObjectDescription;

// Builds the expected hash without using the data class: the type id as 32 bits, then the given
// bytes as they are. The caller spells out the value's encoding, including byte order and any
// terminator.
MurmurHash typeAndValueHash(TypeId id, const std::vector<unsigned char> &value)
{
	MurmurHash h;
	h.append(static_cast<uint32_t>(id));
	h.appendRaw(value.data(), value.size());
	return h;
}

// The concrete class is chosen from the type name stored in the archive, so the result comes back
// as a plain ObjectPtr and callers check its type before casting.
ObjectPtr saveAndLoad(const Object &object)
{
	ArchivePtr archive(new Archive);
	object.save(archive.get(), "object");
	return Object::load(archive.get(), "object");
}

} // namespace

TEST(RefCountedTest, LifetimeFollowsTheHandles)
{
	ASSERT_EQ(CountedObject::g_live, 0);
	CountedObject *raw = new CountedObject;
	// A new object starts at zero, and it is the first handle that takes ownership. Handles to
	// const and non-const share one count, which runs 0, 1, 2, 1 here and deletes the object on
	// returning to 0; raw must not be used after that.
	EXPECT_EQ(raw->refCount(), 0);
	{
		ObjectPtr first(raw);
		EXPECT_EQ(raw->refCount(), 1);
		{
			ConstObjectPtr second(raw);
			EXPECT_EQ(raw->refCount(), 2);
		}
		EXPECT_EQ(raw->refCount(), 1);
		EXPECT_EQ(CountedObject::g_live, 1);
	}
	EXPECT_EQ(CountedObject::g_live, 0);

	// A C++ copy starts its own count at zero.
	ObjectPtr original(new CountedObject);
	// This copy lives on the stack, so no handle may be made to it: releasing that handle would
	// bring the count to zero and delete an object that was not made with new.
	CountedObject copy(static_cast<const CountedObject &>(*original));
	EXPECT_EQ(copy.refCount(), 0);
	EXPECT_EQ(original->refCount(), 1);
	// Assignment copies state but not the count. Taking over the original's 1 would claim a handle
	// that refers to a different object.
	copy = static_cast<const CountedObject &>(*original);
	EXPECT_EQ(copy.refCount(), 0);
}

TEST(RefCountedTest, ContainersAndCopiesReleaseTheirMembers)
{
	ASSERT_EQ(CountedObject::g_live, 0);
	{
		CompoundObjectPtr c(new CompoundObject);
		c->members()["a"] = new CountedObject;
		c->members()["b"] = c->members()["a"];
		EXPECT_EQ(CountedObject::g_live, 1);
		CompoundObjectPtr copy = c->copy();
		// "a" and "b" are one object, and the copy keeps them as one, so the counter rises from 1
		// to 2 and not to 3.
		EXPECT_EQ(CountedObject::g_live, 2);
		// "b" still holds the object, so clearing "a" frees nothing. Erasing "b" then drops the
		// last handle, which leaves only the instance in the copy.
		c->members()["a"] = nullptr;
		EXPECT_EQ(CountedObject::g_live, 2);
		c->members().erase("b");
		EXPECT_EQ(CountedObject::g_live, 1);
	}
	EXPECT_EQ(CountedObject::g_live, 0);
}

// Each value type with two different values, for the protocol tests below.
template <typename T> struct Values;
template <> struct Values<BoolData>
{
	static bool a() { return false; }
	static bool b() { return true; }
};
template <> struct Values<IntData>
{
	static int a() { return 7; }
	static int b() { return -7; }
};
template <> struct Values<Int64Data>
{
	static int64_t a() { return 1; }
	// Needs more than 32 bits: narrowed to a 32-bit integer on the way through an archive, it
	// would come back as 0.
	static int64_t b() { return int64_t(1) << 40; }
};
template <> struct Values<FloatData>
{
	static float a() { return 0.5f; }
	static float b() { return -0.25f; }
};
template <> struct Values<DoubleData>
{
	// Neither value survives a detour through float: 0.1 would come back changed and 1e300 is
	// beyond float's range.
	static double a() { return 0.1; }
	static double b() { return 1e300; }
};
template <> struct Values<StringData>
{
	static std::string a() { return "short"; }
	static std::string b() { return std::string(100, 'x'); }
};
template <> struct Values<M44dData>
{
	static Imath::M44d a() { return Imath::M44d(); }
	static Imath::M44d b() { return Imath::M44d().setTranslation(Imath::V3d(1, 2, 3)); }
};
template <> struct Values<V3iData>
{
	static Imath::V3i a() { return Imath::V3i(1, 2, 3); }
	static Imath::V3i b() { return Imath::V3i(-1, 0, 1 << 30); }
};

// Runs each typed test once for every entry in DataTypes. A type added to that list also needs a
// Values specialisation, because the primary template is only declared and using it does not
// compile. Test bodies reach makeA and makeB through this->, as the base class depends on the type
// parameter.
template <typename T> class TypedDataTest : public testing::Test
{
  protected:
	using DataType = T;
	typename T::Ptr makeA() const { return new T(Values<T>::a()); }
	typename T::Ptr makeB() const { return new T(Values<T>::b()); }
};

using DataTypes = testing::Types<BoolData, IntData, Int64Data, FloatData, DoubleData, StringData, M44dData, V3iData>;
TYPED_TEST_SUITE(TypedDataTest, DataTypes);

TYPED_TEST(TypedDataTest, IsRegisteredAsData)
{
	using T = typename TestFixture::DataType;
	const ObjectPtr made = Object::create(T::staticTypeName());
	ASSERT_TRUE(made);
	EXPECT_EQ(made->typeId(), T::staticTypeId());
	EXPECT_TRUE(made->isInstanceOf(DataTypeId));
	TypeId base = T::staticTypeId();
	// Climbs the registered base types one step at a time. The InvalidTypeId check ends the walk
	// when the chain runs out without meeting Data, so a wrong registration shows up as a failed
	// comparison below.
	while (base != InvalidTypeId && base != DataTypeId)
	{
		base = RunTimeTyped::baseTypeId(base);
	}
	EXPECT_EQ(base, DataTypeId) << "the registered bases lead to Data";
	EXPECT_TRUE(made->isEqualTo(typename T::Ptr(new T()).get())) << "the factory makes a default value";
}

TYPED_TEST(TypedDataTest, EqualityAndHashFollowTheValue)
{
	// otherA is a separate object with the same value, so equality cannot pass merely because the
	// addresses match.
	const auto a = this->makeA(), otherA = this->makeA(), b = this->makeB();
	EXPECT_TRUE(a->isEqualTo(otherA.get()));
	EXPECT_FALSE(a->isNotEqualTo(otherA.get()));
	EXPECT_TRUE(*a == *otherA);
	EXPECT_EQ(a->hash(), otherA->hash());

	EXPECT_FALSE(a->isEqualTo(b.get()));
	EXPECT_TRUE(*a != *b);
	EXPECT_NE(a->hash(), b->hash());

	EXPECT_FALSE(a->isEqualTo(nullptr));
	// Another type is never equal, even where the value would convert.
	const ObjectPtr other = new CompoundObject;
	// Both directions are tried because each call runs a different class's isEqualTo.
	EXPECT_FALSE(a->isEqualTo(other.get()));
	EXPECT_FALSE(other->isEqualTo(a.get()));
}

TYPED_TEST(TypedDataTest, CopyIsIndependent)
{
	const auto a = this->makeA();
	const auto copy = a->copy();
	ASSERT_TRUE(copy);
	EXPECT_NE(copy.get(), a.get());
	EXPECT_TRUE(copy->isEqualTo(a.get()));
	EXPECT_EQ(copy->hash(), a->hash());
	// If the copy shared its storage with the source, this write would show up in a, which must
	// still read its first value.
	copy->writable() = Values<typename TestFixture::DataType>::b();
	EXPECT_EQ(a->readable(), Values<typename TestFixture::DataType>::a());
}

TYPED_TEST(TypedDataTest, SaveAndLoadRoundTrip)
{
	// Both values matter: for the matrix, a() is the default identity, so only b() would reveal a
	// load that left the value out.
	for (const auto &original : {this->makeA(), this->makeB()})
	{
		const ObjectPtr loaded = saveAndLoad(*original);
		ASSERT_TRUE(loaded);
		EXPECT_EQ(loaded->typeId(), original->typeId());
		EXPECT_TRUE(loaded->isEqualTo(original.get()));
	}
}

// A plain TEST can reuse this suite name because the typed instances are registered as
// TypedDataTest/0, TypedDataTest/1 and so on.
TEST(TypedDataTest, HashIsTypeIdThenValueEncoding)
{
	// -2 in 32-bit two's complement is 0xfffffffe, hashed low byte first as fe ff ff ff.
	EXPECT_EQ(IntData(-2).hash(), typeAndValueHash(IntDataTypeId, {0xfe, 0xff, 0xff, 0xff}));
	EXPECT_EQ(BoolData(true).hash(), typeAndValueHash(BoolDataTypeId, {1}));
	// The terminating zero is hashed too. It keeps neighbouring strings apart: without it "ab"
	// followed by "c" would feed the same bytes as "a" followed by "bc".
	EXPECT_EQ(StringData("ab").hash(), typeAndValueHash(StringDataTypeId, {'a', 'b', 0}));
	EXPECT_EQ(Int64Data(3).hash(), typeAndValueHash(Int64DataTypeId, {3, 0, 0, 0, 0, 0, 0, 0}));
	// Same value bytes, different types.
	EXPECT_NE(IntData(1).hash(), Int64Data(1).hash());
	EXPECT_NE(FloatData(1).hash(), DoubleData(1).hash());
}

TEST(TypedDataTest, DefaultMatrixIsTheIdentity)
{
	EXPECT_EQ(M44dData().readable(), Imath::M44d());
	// A diagonal element tells the identity from a matrix filled with zeros.
	EXPECT_EQ(M44dData().readable()[2][2], 1.0);
}

TEST(TypedDataTest, SavedEntriesCanBeInspected)
{
	ArchivePtr archive(new Archive);
	StringData("hello").save(archive.get(), "greeting");
	// The layout is greeting/typeName for the concrete type, then one subdirectory per class:
	// greeting/StringData with "value" and "ioVersion", and greeting/Object for the base. Renaming
	// any of these would make existing archives unreadable.
	EXPECT_THAT(archive->subdirectoryNames(), ElementsAre("greeting"));
	const ConstArchivePtr saved = archive->subdirectory("greeting");
	ASSERT_TRUE(saved);
	EXPECT_EQ(saved->read<std::string>("typeName"), "StringData");
	const ConstArchivePtr fields = saved->subdirectory("StringData");
	ASSERT_TRUE(fields);
	EXPECT_EQ(fields->read<std::string>("value"), "hello");
	EXPECT_TRUE(fields->hasEntry("ioVersion"));
	EXPECT_TRUE(saved->hasSubdirectory("Object")) << "every level of the hierarchy saves its own container";
}

TEST(ObjectContextsTest, ClassesSaveTheirOwnVersionedContainers)
{
	VersionedObject original;
	original.count = 42;
	original.member = new IntData(9);
	ArchivePtr archive(new Archive);
	original.save(archive.get(), "v");

	const ConstArchivePtr fields = archive->subdirectory("v")->subdirectory("VersionedObject");
	ASSERT_TRUE(fields);
	EXPECT_EQ(fields->read<int64_t>("ioVersion"), 3);
	EXPECT_EQ(fields->read<int64_t>("count"), 42);
	ASSERT_TRUE(fields->subdirectory("member"));
	EXPECT_EQ(fields->subdirectory("member")->read<std::string>("typeName"), "IntData");

	const ObjectPtr loaded = Object::load(archive.get(), "v");
	// Has to stop the test on a mismatch, because the static_cast below is valid only for a
	// VersionedObject.
	ASSERT_EQ(loaded->typeId(), VersionedObject::staticTypeId());
	const VersionedObject &v = static_cast<const VersionedObject &>(*loaded);
	EXPECT_EQ(v.loadedVersion, 3u);
	EXPECT_EQ(v.count, 42);
	ASSERT_TRUE(v.member);
	EXPECT_EQ(v.member->readable(), 9);
	// Loading builds a new member with an equal value instead of handing back the saved object.
	EXPECT_NE(v.member, original.member);
}

TEST(TypedDataTest, LoadFailuresAreClear)
{
	ArchivePtr archive(new Archive);
	EXPECT_THAT([&] { Object::load(archive.get(), "absent"); }, ThrowsMessage<IOException>(HasSubstr("absent")));

	// An unregistered type name raises InvalidArgumentException, whereas absent entries raise
	// IOException, so callers can tell the two apart.
	archive->subdirectory("unknown", true)->write("typeName", std::string("NoSuchType"));
	EXPECT_THAT([&] { Object::load(archive.get(), "unknown"); }, ThrowsMessage<InvalidArgumentException>(HasSubstr("NoSuchType")));

	// The type is known but its fields are missing.
	archive->subdirectory("empty", true)->write("typeName", std::string("IntData"));
	EXPECT_THROW(Object::load(archive.get(), "empty"), IOException);

	// A member saved as the wrong type is refused by name.
	BlindDataHolder holder;
	holder.save(archive.get(), "holder");
	ArchivePtr blindData = archive->subdirectory("holder", false)->subdirectory("BlindDataHolder", false)->subdirectory("blindData", false);
	// Turns the saved, empty blind data into a complete IntData entry, with type name, value and
	// version. The entry itself can then be loaded, so the failure comes from the holder expecting
	// a CompoundObject, and the message names the member.
	blindData->write("typeName", std::string("IntData"));
	blindData->subdirectory("IntData", true)->write("value", int64_t(1));
	blindData->subdirectory("IntData", true)->write("ioVersion", int64_t(0));
	EXPECT_THAT([&] { Object::load(archive.get(), "holder"); }, ThrowsMessage<IOException>(HasSubstr("blindData")));
}

TEST(GeometricTypedDataTest, InterpretationTakesPart)
{
	const Imath::V3i v(1, 2, 3);
	const V3iDataPtr point = new V3iData(v, GeometricInterpretation::Point);
	const V3iDataPtr vector = new V3iData(v, GeometricInterpretation::Vector);
	EXPECT_EQ(V3iData(v).getInterpretation(), GeometricInterpretation::None);
	EXPECT_FALSE(point->isEqualTo(vector.get()));
	EXPECT_NE(point->hash(), vector->hash());
	// The interpretation is part of the value: the same three numbers are equal as Point and Point
	// but differ as Point and Vector.
	EXPECT_TRUE(point->isEqualTo(V3iDataPtr(new V3iData(v, GeometricInterpretation::Point)).get()));

	const V3iDataPtr copy = point->copy();
	EXPECT_EQ(copy->getInterpretation(), GeometricInterpretation::Point);
	EXPECT_EQ(copy->readable(), v);

	const ObjectPtr loaded = saveAndLoad(*vector);
	ASSERT_TRUE(loaded->isInstanceOf(V3iData::staticTypeId()));
	EXPECT_EQ(static_cast<const V3iData *>(loaded.get())->getInterpretation(), GeometricInterpretation::Vector);
	EXPECT_TRUE(loaded->isEqualTo(vector.get()));

	// Hash: the type id, the value, then the interpretation as a 32-bit enumeration.
	MurmurHash expected;
	expected.append(uint32_t(V3iDataTypeId)).append(v).append(uint32_t(GeometricInterpretation::Point));
	EXPECT_EQ(point->hash(), expected);
}

class CompoundObjectTest : public testing::Test
{
  protected:
	// {"a": IntData 1, "b": StringData "two", "c": CompoundObject {"d": the same IntData as "a"}}
	static CompoundObjectPtr makeTree()
	{
		// Every call builds a new tree, so a test can alter its own without affecting another. The
		// shared IntData sits at two depths, which lets the copy tests check sharing across nested
		// compounds.
		CompoundObjectPtr c(new CompoundObject);
		IntDataPtr shared(new IntData(1));
		c->members()["a"] = shared;
		c->members()["b"] = new StringData("two");
		CompoundObjectPtr inner(new CompoundObject);
		inner->members()["d"] = shared;
		c->members()["c"] = inner;
		return c;
	}
};

TEST_F(CompoundObjectTest, StartsEmpty)
{
	const CompoundObject c;
	EXPECT_TRUE(c.members().empty());
	EXPECT_TRUE(c.isEqualTo(CompoundObjectPtr(new CompoundObject).get()));
	EXPECT_EQ(c.hash(), CompoundObject().hash());
}

TEST_F(CompoundObjectTest, MemberAccess)
{
	const CompoundObjectPtr c = makeTree();
	EXPECT_EQ(c->member<IntData>("a")->readable(), 1);
	// Asking for a base class such as Data is enough to find a member. A member of another type
	// gives null, the same answer as an absent name, so the result alone does not say which it
	// was.
	EXPECT_EQ(c->member<Data>("b")->typeId(), StringDataTypeId);
	EXPECT_EQ(c->member<StringData>("a"), nullptr);
	EXPECT_EQ(c->member<IntData>("absent"), nullptr);
	// Names iterate in text order.
	std::vector<std::string> names;
	for (const auto &m : c->members())
	{
		names.push_back(m.first.string());
	}
	EXPECT_THAT(names, ElementsAre("a", "b", "c"));
}

TEST_F(CompoundObjectTest, EqualityAndHashCoverNamesAndMembers)
{
	const CompoundObjectPtr a = makeTree(), b = makeTree();
	EXPECT_TRUE(a->isEqualTo(b.get()));
	EXPECT_EQ(a->hash(), b->hash());

	struct Change
	{
		const char *what;
		// The lambdas capture nothing, so they convert to plain function pointers.
		void (*apply)(CompoundObject &);
	};
	const Change changes[] = {
	    {"member value", [](CompoundObject &c) { c.members()["b"] = new StringData("three"); }},
	    {"member type", [](CompoundObject &c) { c.members()["a"] = new Int64Data(1); }},
	    {"nested value", [](CompoundObject &c) { c.member<CompoundObject>("c")->members()["d"] = new IntData(2); }},
	    {"extra member", [](CompoundObject &c) { c.members()["e"] = new IntData(1); }},
	    {"missing member", [](CompoundObject &c) { c.members().erase("b"); }},
	    {"renamed member",
	     [](CompoundObject &c)
	     {
		     c.members()["bb"] = c.members()["b"];
		     c.members().erase("b");
	     }},
	    {"null member", [](CompoundObject &c) { c.members()["b"] = nullptr; }},
	};
	for (const Change &change : changes)
	{
		// Each change starts from a fresh tree, so changes do not add up and a failure points to
		// the one named in its message.
		const CompoundObjectPtr changed = makeTree();
		change.apply(*changed);
		EXPECT_FALSE(a->isEqualTo(changed.get())) << change.what;
		// A comparison that walked only its own members would overlook an extra one on the other
		// side, so the roles are swapped as well.
		EXPECT_FALSE(changed->isEqualTo(a.get())) << change.what;
		EXPECT_NE(a->hash(), changed->hash()) << change.what;
	}
}

TEST_F(CompoundObjectTest, CopyIsDeepAndKeepsSharing)
{
	const CompoundObjectPtr original = makeTree();
	const CompoundObjectPtr copy = original->copy();
	EXPECT_TRUE(copy->isEqualTo(original.get()));
	EXPECT_NE(copy->members()["a"], original->members()["a"]);
	EXPECT_NE(copy->members()["c"], original->members()["c"]);
	// "a" and "c/d" were one object, so they are one object in the copy.
	EXPECT_EQ(copy->members()["a"], copy->member<CompoundObject>("c")->members()["d"]);

	// Writing 5 through "a" must show at "c/d" in the copy, where both are one object, and leave
	// the original at 1.
	copy->member<IntData>("a")->writable() = 5;
	EXPECT_EQ(original->member<IntData>("a")->readable(), 1);
	EXPECT_EQ(copy->member<CompoundObject>("c")->member<IntData>("d")->readable(), 5);

	// One context shares copies across separate calls too.
	Object::CopyContext context;
	const IntDataPtr shared = original->member<IntData>("a");
	// The context remembers what it has copied, so the second call returns the first call's
	// result.
	EXPECT_EQ(context.copy(shared.get()), context.copy(shared.get()));
	EXPECT_EQ(context.copy(static_cast<const Object *>(nullptr)), nullptr);

	// Without a context, copyFrom makes one of its own.
	const CompoundObjectPtr target = new CompoundObject;
	// Even with a null context the nested compound has to be copied with the same context as the
	// outer one, or "a" and "c/d" would become two objects.
	target->copyFrom(original.get(), nullptr);
	EXPECT_TRUE(target->isEqualTo(original.get()));
	EXPECT_EQ(target->members()["a"], target->member<CompoundObject>("c")->members()["d"]);
}

TEST_F(CompoundObjectTest, SaveAndLoadRoundTrip)
{
	const CompoundObjectPtr original = makeTree();
	const ObjectPtr loaded = saveAndLoad(*original);
	ASSERT_TRUE(loaded);
	EXPECT_TRUE(loaded->isEqualTo(original.get()));
	EXPECT_EQ(loaded->hash(), original->hash());
}

TEST(MemoryAccumulatorTest, CountsEachAddressOnce)
{
	int x = 0, y = 0;
	Object::MemoryAccumulator accumulator;
	accumulator.accumulate(&x, 10);
	accumulator.accumulate(&x, 10);
	accumulator.accumulate(&y, 5);
	accumulator.accumulate(3);
	accumulator.accumulate(3);
	// x counts once and y once, while amounts given without an address are added every time: 10 +
	// 5 + 3 + 3 = 21.
	EXPECT_EQ(accumulator.total(), 21u);
}

TEST(MemoryAccumulatorTest, SharedObjectsCountOnce)
{
	const IntDataPtr shared(new IntData(1));
	const size_t one = shared->memoryUsage();
	EXPECT_GT(one, 0u);

	Object::MemoryAccumulator accumulator;
	shared->memoryUsage(accumulator);
	shared->memoryUsage(accumulator);
	EXPECT_EQ(accumulator.total(), one);

	// A compound holding one object twice costs one object less than one holding two equal ones.
	CompoundObjectPtr sharing(new CompoundObject), separate(new CompoundObject);
	sharing->members()["x"] = shared;
	sharing->members()["y"] = shared;
	separate->members()["x"] = shared;
	separate->members()["y"] = new IntData(1);
	// Both compounds have two members with the same names, so their own cost cancels out. What
	// remains is the second IntData, which only separate holds.
	EXPECT_EQ(separate->memoryUsage() - sharing->memoryUsage(), one);

	// Heap storage counts.
	EXPECT_GT(StringData(std::string(1000, 'x')).memoryUsage(), StringData("x").memoryUsage() + 900);
}

TEST(BlindDataHolderTest, BlindDataIsPartOfTheState)
{
	const BlindDataHolderPtr a(new BlindDataHolder), b(new BlindDataHolder);
	// A new holder already has an empty compound, not null, so members can be added without
	// creating one first.
	ASSERT_TRUE(a->blindData());
	EXPECT_TRUE(a->blindData()->members().empty());
	EXPECT_TRUE(a->isEqualTo(b.get()));
	EXPECT_EQ(a->hash(), b->hash());

	b->blindData()->members()["note"] = new StringData("x");
	EXPECT_FALSE(a->isEqualTo(b.get()));
	EXPECT_NE(a->hash(), b->hash());
	EXPECT_GT(b->memoryUsage(), a->memoryUsage());

	// Hash: the type id, then the blind data's own hash.
	MurmurHash expected;
	expected.append(uint32_t(BlindDataHolderTypeId));
	// This overload appends to the hash passed in, continuing after the type id appended above.
	b->blindData()->hash(expected);
	EXPECT_EQ(b->hash(), expected);

	const BlindDataHolderPtr copy = b->copy();
	EXPECT_TRUE(copy->isEqualTo(b.get()));
	EXPECT_NE(copy->blindData(), b->blindData());
	// Emptying the copy's blind data leaves the note in b, which shows that the compound was
	// copied and not shared.
	copy->blindData()->members().clear();
	EXPECT_EQ(b->blindData()->members().size(), 1u);

	const ObjectPtr loaded = saveAndLoad(*b);
	ASSERT_EQ(loaded->typeId(), BlindDataHolderTypeId);
	EXPECT_TRUE(loaded->isEqualTo(b.get()));
	EXPECT_EQ(static_cast<const BlindDataHolder *>(loaded.get())->blindData()->member<StringData>("note")->readable(), "x");
}
