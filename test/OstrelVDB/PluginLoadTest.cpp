// A host that does not link the plug-in gets its types and its scene format only by loading it.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Ostrel/Exception.h"
#include "Ostrel/LoadLibrary.h"
#include "Ostrel/Object.h"
#include "OstrelScene/SceneInterface.h"

#include "VDBTestFiles.h"

using namespace Ostrel;
using namespace OstrelScene;
using namespace OstrelVDBTest;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace
{

const TypeId g_objectTypeId = static_cast<TypeId>(117000);
const TypeId g_sceneTypeId = static_cast<TypeId>(117001);

// One test, because what it shows is the change that loading makes to this process.
TEST(PluginLoad, RegistersTheObjectTypeAndTheSceneFormatWhenLoaded)
{
	TemporaryDirectory directory;
	const std::string file = directory.file("box.vdb");
	writeVDB(file, {makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(3), 1.0f)});

	EXPECT_THAT([&] { SceneInterface::create(file, SceneInterface::Read); }, ThrowsMessage<InvalidArgumentException>(HasSubstr(file)));
	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(g_objectTypeId), "");
	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(g_sceneTypeId), "");
	EXPECT_FALSE(Object::isType("OstrelVDB::VDBObject"));

	loadLibrary(OSTRELVDB_PLUGIN_FILE);

	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(g_objectTypeId), "OstrelVDB::VDBObject");
	EXPECT_EQ(RunTimeTyped::typeNameFromTypeId(g_sceneTypeId), "VDBScene");
	EXPECT_EQ(RunTimeTyped::baseTypeId(g_sceneTypeId), SceneInterfaceTypeId);
	const ObjectPtr empty = Object::create("OstrelVDB::VDBObject");
	ASSERT_TRUE(empty);
	EXPECT_EQ(empty->typeId(), g_objectTypeId);

	const SceneInterfacePtr root = SceneInterface::create(file, SceneInterface::Read);
	ASSERT_TRUE(root);
	EXPECT_STREQ(root->typeName(), "VDBScene");
	EXPECT_EQ(root->fileName(), file);
	const Imath::Box3d bound = root->readBound(0.0);
	EXPECT_EQ(bound.min, Imath::V3d(-0.25));
	EXPECT_EQ(bound.max, Imath::V3d(1.75));

	const ConstObjectPtr object = root->child("vdb")->readObject(0.0);
	ASSERT_TRUE(object);
	EXPECT_STREQ(object->typeName(), "OstrelVDB::VDBObject");
	EXPECT_TRUE(object->isInstanceOf("VisibleRenderable"));

	// A second load of the same library is the loader's no-op: nothing registers twice.
	EXPECT_NO_THROW(loadLibrary(OSTRELVDB_PLUGIN_FILE));
	EXPECT_TRUE(SceneInterface::create(file, SceneInterface::Read));
}

TEST(PluginLoad, MissingLibraryIsAnIOException)
{
	TemporaryDirectory directory;
	const std::string missing = directory.file("libNothing.so");
	EXPECT_THAT([&] { loadLibrary(missing); }, ThrowsMessage<IOException>(HasSubstr(missing)));
}

} // namespace
