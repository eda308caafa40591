// The validation of a file before OpenVDB parses it: every file OpenVDB's writers make passes the
// scan and the walks and then opens, reads, touches and hashes; damage to what OpenVDB trusts is
// refused with openvdb::IoError, each damaged case in a forked child.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/io/Stream.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <tbb/global_control.h>

#include "ChildProcess.h"
#include "DamageCase.h"
#include "FileProbe.h"
#include "io/DescriptorBuild.h"
#include "io/FileScan.h"
#include "hash/GridHash.h"
#include "io/TreeWalk.h"
#include "OpenFiles.h"
#include "PointsTestFiles.h"
#include "Ostrel/CapturingMessageHandler.h"
#include "OstrelVDB/VDBObject.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;
using ::testing::HasSubstr;

namespace
{

// Seconds a forked child may run, for the child that writes the undamaged source as well as for
// the one that reads the damaged copy.
const unsigned g_caseTimeoutSeconds = 20;

// A narrow-band level set centred at world (2, 3, 1) with voxels of 0.5, so the default radius of
// 4 is 8 voxels. The centre lies at index (4, 6, 2), close enough to the origin for the band to
// reach into negative coordinates on all three axes. The tree therefore has several root children,
// and the damage cases that edit the root's child list rely on there being at least one.
openvdb::FloatGrid::Ptr sphere(const std::string &name, float radius = 4.0f)
{
	// Has to come before the grid is made and used, so a caller that starts with sphere() needs no
	// initialisation of its own.
	initializeOpenVDB();
	openvdb::FloatGrid::Ptr grid = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(radius, openvdb::Vec3f(2.0f, 3.0f, 1.0f), 0.5f);
	grid->setName(name);
	return grid;
}

// A box of 13 x 13 x 4 voxels that starts at a negative x and ends inside its leaves, so the
// leaves hold active and inactive voxels side by side.
openvdb::Vec3SGrid::Ptr vectorBox(const std::string &name)
{
	openvdb::Vec3SGrid::Ptr grid =
	    makeBoxGrid<openvdb::Vec3SGrid>(name, 0.5, openvdb::Coord(-3, 0, 2), openvdb::Coord(9, 12, 5), openvdb::Vec3s(1.0f, -2.0f, 0.25f));
	// A second value makes the leaves worth compressing differently.
	grid->tree().setValue(openvdb::Coord(0, 1, 2), openvdb::Vec3s(7.0f, 8.0f, 9.0f));
	return grid;
}

// Callers rely on the order: index 0 is the sphere, index 1 the fog, and they rename, label or
// insert around them by index. The file order sphere, fog, velocity also differs from the name
// order fog, sphere, velocity, so a mix-up of the two shows in
// expectDescriptorsAsOpenVDBReadsThem.
openvdb::GridPtrVec mixedGrids()
{
	openvdb::FloatGrid::Ptr fog = makeBoxGrid("fog", 0.25, openvdb::Coord(1, 2, 3), openvdb::Coord(30, 9, 8), 0.5f);
	fog->setGridClass(openvdb::GRID_FOG_VOLUME);
	return {sphere("sphere"), fog, vectorBox("velocity")};
}

// Writes mixedGrids() with the given combination of OpenVDB's compression flags. Half precision is
// a property of the grid and compression one of the file, so both are set before write(), which is
// when they take effect.
void writeWithCompression(const std::string &fileName, uint32_t compression, bool half = false)
{
	openvdb::GridPtrVec grids = mixedGrids();
	for (const openvdb::GridBase::Ptr &grid : grids)
	{
		grid->setSaveFloatAsHalf(half);
	}
	openvdb::io::File file(fileName);
	file.setCompression(compression);
	file.write(grids);
	file.close();
}

// One grid for each of nine layouts: scalars of 4 and 8 bytes, vectors, the bool and mask trees
// whose leaves store bits, a tree made mainly of tiles, and an empty tree. The common box of 18 x
// 8 x 18 voxels crosses x = 0 and does not end on leaf borders in x and z.
openvdb::GridPtrVec everyType()
{
	initializeOpenVDB();
	const openvdb::Coord lo(-5, 0, 3), hi(12, 7, 20);
	openvdb::BoolGrid::Ptr flags = makeBoxGrid<openvdb::BoolGrid>("bool", 1.0, lo, hi, true);
	// Leaves one inactive false voxel inside the active box, so the leaf's values and its active
	// mask are not uniform there.
	flags->tree().setValueOff(openvdb::Coord(0, 1, 4), false);
	openvdb::MaskGrid::Ptr mask = openvdb::MaskGrid::create();
	mask->setName("mask");
	mask->sparseFill(openvdb::CoordBBox(lo, hi), true, true);
	// A box over a whole root child is stored as a root tile; one over a lower node as a tile there.
	openvdb::FloatGrid::Ptr tiles = openvdb::FloatGrid::create(-1.0f);
	tiles->setName("tiles");
	// 4096 voxels a side is exactly the span of a root child, so this fill needs no node below the
	// root.
	tiles->sparseFill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(4095)), 2.0f, true);
	// 128 voxels a side is the span of a lower node. The box lies in the root child at (-4096,
	// -4096, -4096), whose upper node then holds it as one active tile.
	tiles->sparseFill(openvdb::CoordBBox(openvdb::Coord(-128), openvdb::Coord(-1)), 3.0f, true);
	// A single voxel at x = -200 and positive y and z falls into yet another root child, which
	// gives this tree a path down to a leaf besides its tiles.
	tiles->tree().setValue(openvdb::Coord(-200, 5, 5), 4.0f);
	return {makeBoxGrid<openvdb::DoubleGrid>("double", 0.5, lo, hi, 2.5),
	        makeBoxGrid<openvdb::Int32Grid>("int32", 1.0, lo, hi, -7),
	        makeBoxGrid<openvdb::Int64Grid>("int64", 1.0, lo, hi, int64_t(1) << 40),
	        makeBoxGrid<openvdb::Vec3IGrid>("vec3i", 1.0, lo, hi, openvdb::Vec3i(1, 2, 3)),
	        makeBoxGrid<openvdb::Vec3DGrid>("vec3d", 2.0, lo, hi, openvdb::Vec3d(0.5, 1.5, 2.5), openvdb::Vec3d(1.0, 2.0, 3.0)),
	        flags,
	        mask,
	        tiles,
	        makeEmptyGrid("empty")};
}

// Two grids sharing one tree under different transforms, as io::File writes an instance.
openvdb::GridPtrVec instancedGrids()
{
	// copy() makes a new grid on the same tree, and it is this sharing that lets the writer store
	// the second grid as an instance. A deepCopy() would give it a tree of its own and the file
	// would hold two full grids.
	openvdb::FloatGrid::Ptr parent = sphere("parent", 6.0f);
	openvdb::FloatGrid::Ptr instance = parent->copy();
	instance->setName("instance");
	// World x is 2i + 10 for index i. The sphere's centre, at x index 4, lies at 2.0 for the
	// parent and at 18.0 for the instance, so a bound taken through the wrong transform is plainly
	// off.
	openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(2.0);
	transform->postTranslate(openvdb::Vec3d(10.0, -4.0, 3.0));
	instance->setTransform(transform);
	return {parent, instance, vectorBox("velocity")};
}

// Runs the command through the shell and returns true only for exit status 0. A program that is
// not found gives a nonzero status and so false, which the writers pass on to have their case
// skipped. The redirection is appended to the text, so it covers the last command in it.
bool runCommand(const std::string &command)
{
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A writer of valid files; false when the writer is not installed.
struct Writer
{
	// Becomes the test's name suffix, so it must be unique in the table and made of letters and
	// digits. The test also compares it with "Points" to make an exception for that writer.
	const char *name;
	// Writes a file at fileName; the directory is for helper files such as a script. Returning
	// false skips the test rather than failing it.
	std::function<bool(const std::string &fileName, const TemporaryDirectory &directory)> write;
};

// Each entry is one way of making a valid file, and the test runs once for each. Most lambdas call
// a void function and use the comma operator to return true after it. To cover a new kind of file,
// add an entry here: the scan, the walks, the comparison with OpenVDB's reader and the probing
// then apply to it without further code.
const Writer g_writers[] = {
    {"BloscWithActiveMask", [](const std::string &f, const TemporaryDirectory &)
     { return writeWithCompression(f, openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK), true; }},
    {"BloscOnly",
     [](const std::string &f, const TemporaryDirectory &) { return writeWithCompression(f, openvdb::io::COMPRESS_BLOSC), true; }},
    {"ZipWithActiveMask", [](const std::string &f, const TemporaryDirectory &)
     { return writeWithCompression(f, openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK), true; }},
    {"ZipOnly", [](const std::string &f, const TemporaryDirectory &) { return writeWithCompression(f, openvdb::io::COMPRESS_ZIP), true; }},
    {"ActiveMaskOnly",
     [](const std::string &f, const TemporaryDirectory &) { return writeWithCompression(f, openvdb::io::COMPRESS_ACTIVE_MASK), true; }},
    {"Uncompressed",
     [](const std::string &f, const TemporaryDirectory &) { return writeWithCompression(f, openvdb::io::COMPRESS_NONE), true; }},
    {"HalfFloatBlosc", [](const std::string &f, const TemporaryDirectory &)
     { return writeWithCompression(f, openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK, true), true; }},
    {"HalfFloatZip", [](const std::string &f, const TemporaryDirectory &)
     { return writeWithCompression(f, openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK, true), true; }},
    {"HalfFloatUncompressed",
     [](const std::string &f, const TemporaryDirectory &) { return writeWithCompression(f, openvdb::io::COMPRESS_NONE, true), true; }},
    {"EveryType", [](const std::string &f, const TemporaryDirectory &) { return writeVDB(f, everyType()), true; }},
    {"EveryTypeUncompressed",
     [](const std::string &f, const TemporaryDirectory &)
     {
	     openvdb::io::File file(f);
	     file.setCompression(openvdb::io::COMPRESS_NONE);
	     file.write(everyType());
	     return true;
     }},
    {"FileAndGridMetadata",
     [](const std::string &f, const TemporaryDirectory &)
     {
	     // Values of different types and lengths, from a bool to a 4 x 4 matrix of doubles (128
	     // bytes) and a string of length zero. The scan has to step over each by its stored size
	     // to reach the grid count behind them.
	     openvdb::MetaMap meta;
	     meta.insertMeta("creator", openvdb::StringMetadata("FileScanTest"));
	     meta.insertMeta("frame", openvdb::Int32Metadata(12));
	     meta.insertMeta("scale", openvdb::DoubleMetadata(0.5));
	     meta.insertMeta("flag", openvdb::BoolMetadata(true));
	     meta.insertMeta("matrix", openvdb::Mat4DMetadata(openvdb::Mat4d::identity()));
	     meta.insertMeta("offset", openvdb::Vec2SMetadata(openvdb::Vec2s(1.0f, 2.0f)));
	     meta.insertMeta("empty", openvdb::StringMetadata(""));
	     openvdb::GridPtrVec grids = mixedGrids();
	     // A value far longer than the others, in the first grid, so the grid's transform and
	     // topology lie well behind the start of its metadata.
	     grids[0]->insertMeta("label", openvdb::StringMetadata(std::string(3000, 'x')));
	     grids[0]->insertMeta("frames", openvdb::Vec4IMetadata(openvdb::Vec4i(1, 2, 3, 4)));
	     grids[1]->insertMeta("weight", openvdb::FloatMetadata(0.75f));
	     return writeVDB(f, grids, meta), true;
     }},
    {"Instanced", [](const std::string &f, const TemporaryDirectory &) { return writeVDB(f, instancedGrids()), true; }},
    {"RepeatedNames",
     [](const std::string &f, const TemporaryDirectory &)
     {
	     openvdb::GridPtrVec grids = mixedGrids();
	     // The fog takes the name of the sphere before it. Two grids of one name are told apart by
	     // their order in the file, which the stable sort in expectDescriptorsAsOpenVDBReadsThem
	     // keeps.
	     grids[1]->setName("sphere");
	     return writeVDB(f, grids), true;
     }},
    {"Points",
     [](const std::string &f, const TemporaryDirectory &)
     {
	     openvdb::GridPtrVec grids = mixedGrids();
	     // Inserted at index 1, so the points grid has ordinary grids before and after it.
	     grids.insert(grids.begin() + 1, makePointsGrid("points", 500));
	     return writeVDB(f, grids), true;
     }},
    {"NoGrids", [](const std::string &f, const TemporaryDirectory &) { return writeVDB(f, {}), true; }},
    {"Streamed",
     [](const std::string &f, const TemporaryDirectory &)
     {
	     // Twelve grids, three from instancedGrids() and nine from everyType(). io::Stream writes
	     // no grid offsets, so the end of a grid is found only by walking through its data, and a
	     // wrong size in one grid would misplace the ones after it.
	     openvdb::GridPtrVec grids = instancedGrids();
	     for (const openvdb::GridBase::Ptr &grid : everyType())
	     {
		     grids.push_back(grid);
	     }
	     std::ofstream out(f, std::ios::binary);
	     openvdb::io::Stream(out).write(grids);
	     return true;
     }},
    {"StreamedHalfFloatEndingInPoints",
     [](const std::string &f, const TemporaryDirectory &)
     {
	     openvdb::GridPtrVec grids = mixedGrids();
	     for (const openvdb::GridBase::Ptr &grid : grids)
	     {
		     grid->setSaveFloatAsHalf(true);
	     }
	     // Added after the loop, so the points grid itself is not marked for half precision. It
	     // comes last, where no following grid shows where its data ends.
	     grids.push_back(makePointsGrid("points", 500));
	     std::ofstream out(f, std::ios::binary);
	     openvdb::io::Stream stream(out);
	     stream.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
	     stream.write(grids);
	     return true;
     }},
    {"OldestFileVersion",
     [](const std::string &f, const TemporaryDirectory &)
     {
	     // Version 222 differs from today's only for points and blosc, which it predates.
	     writeWithCompression(f, openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
	     // Opened for reading and writing without truncation, so only the four bytes of the
	     // version change. They lie at offset 8, right behind the 8-byte magic number.
	     std::fstream file(f, std::ios::binary | std::ios::in | std::ios::out);
	     const uint32_t version = openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION;
	     file.seekp(8);
	     file.write(reinterpret_cast<const char *>(&version), 4);
	     return bool(file);
     }},
    {"Pyopenvdb",
     [](const std::string &f, const TemporaryDirectory &directory)
     {
	     // Tries the import first, so a machine without the module returns false before a script
	     // is written.
	     if (!runCommand("/usr/bin/python3 -c 'import pyopenvdb'"))
	     {
		     return false;
	     }
	     const std::string script = directory.file("write.py");
	     // The script takes the output path as its first argument. Between them its grids and
	     // metadata hold a float, a vector and a bool grid, and string, integer, floating-point,
	     // bool and tuple values, as the Python binding chooses to store them.
	     writeText(script, "import pyopenvdb as vdb, sys\n"
	                       "ls = vdb.createLevelSetSphere(radius=3.0, voxelSize=0.1)\n"
	                       "ls.name = 'surface'\n"
	                       "ls['note'] = 'from python'\n"
	                       "ls['count'] = 3\n"
	                       "ls['ratio'] = 0.5\n"
	                       "ls['on'] = True\n"
	                       "ls['where'] = (1, 2, 3)\n"
	                       "v = vdb.Vec3SGrid()\n"
	                       "v.name = 'velocity'\n"
	                       "v.fill((0, 0, 0), (19, 9, 9), (1, 2, 3))\n"
	                       "b = vdb.BoolGrid()\n"
	                       "b.name = 'flags'\n"
	                       "b.fill((0, 0, 0), (20, 3, 3), True)\n"
	                       "vdb.write(sys.argv[1], grids=[ls, v, b], metadata={'frame': 7, 'artist': 'x', 'fps': 24.0})\n");
	     return runCommand("/usr/bin/python3 " + script + " " + f);
     }},
    {"VdbToolFog", [](const std::string &f, const TemporaryDirectory &)
     { return runCommand("command -v vdb_tool") && runCommand("vdb_tool -sphere d=32 r=1 -ls2fog -write " + f); }},
    {"VdbToolLevelSet", [](const std::string &f, const TemporaryDirectory &)
     { return runCommand("command -v vdb_tool") && runCommand("vdb_tool -sphere d=48 r=1.5 -dilate r=1 -write " + f); }},
};

// GoogleTest finds this overload through the argument's namespace and prints the writer's name for
// the parameter.
void PrintTo(const Writer &writer, std::ostream *out)
{
	*out << writer.name;
}

// Every metadata entry by name, type and value as text (for the message) and as serialised.
std::map<std::string, std::string> entries(const openvdb::MetaMap &map)
{
	// Keyed by name, so two maps compare equal whatever order their entries were inserted in.
	std::map<std::string, std::string> result;
	for (auto it = map.beginMeta(); it != map.endMeta(); ++it)
	{
		std::ostringstream bytes;
		it->second->write(bytes);
		// The text makes a mismatch readable but may round a number. The hash of the serialised
		// bytes tells apart two values that print alike.
		result[it->first] = it->second->typeName() + " " + it->second->str() + " " + std::to_string(std::hash<std::string>()(bytes.str()));
	}
	return result;
}

// The descriptors built from the scan's bytes are what OpenVDB's own file reader gives, grid by
// grid, in the order it lists them (by name, then in file order; a streamed file in file order).
void expectDescriptorsAsOpenVDBReadsThem(const std::string &fileName, const OstrelVDB::FileScan &scan)
{
	openvdb::io::File file(fileName);
	// False turns delayed loading off; the metadata and transforms are all that is wanted here.
	file.open(false);
	const openvdb::GridPtrVecPtr expected = file.readAllGridMetadata();
	// Maps the position in OpenVDB's list to the index in scan.grids. For mixedGrids() the file
	// order is sphere 0, fog 1, velocity 2, and sorting by name gives {1, 0, 2}. Without offsets
	// the indices stay 0, 1, 2 and so on.
	std::vector<size_t> order(scan.grids.size());
	std::iota(order.begin(), order.end(), size_t(0));
	if (scan.hasGridOffsets)
	{
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scan.grids[a].name < scan.grids[b].name; });
	}
	// The loop indexes both lists by order.size(), so a difference in length has to end the
	// function here.
	ASSERT_EQ(expected->size(), order.size());
	for (size_t i = 0; i < order.size(); ++i)
	{
		const openvdb::GridBase &want = *(*expected)[i];
		const openvdb::GridBase::Ptr got = OstrelVDB::buildDescriptor(scan, order[i]);
		// Adds the grid's name to a failure in this round of the loop, which otherwise would not
		// say which grid differs.
		SCOPED_TRACE(want.getName());
		EXPECT_EQ(got->getName(), want.getName());
		EXPECT_EQ(got->type(), want.type());
		EXPECT_EQ(got->saveFloatAsHalf(), want.saveFloatAsHalf());
		EXPECT_EQ(got->isTreeUnique(), want.isTreeUnique());
		// A descriptor carries metadata and transform but no voxels, even where the file's grid
		// has some.
		EXPECT_EQ(got->activeVoxelCount(), 0u);
		EXPECT_EQ(entries(*got), entries(want));
		EXPECT_EQ(got->transform(), want.transform());
		// Checked besides equality, because two linear transforms can compare equal while their
		// maps are of different types, and those serialise differently.
		EXPECT_EQ(got->transform().mapType(), want.transform().mapType());
		EXPECT_EQ(OstrelVDB::gridHash(*got), OstrelVDB::gridHash(want)) << "serialised alike";
		// Where the grid's name metadata is a string, the scan's own copy of it must match too.
		// Otherwise the right-hand choice repeats the check of getName() above.
		EXPECT_EQ(scan.grids[order[i]].nameIsString ? scan.grids[order[i]].metadataName : got->getName(), want.getName());
		EXPECT_EQ(got->baseTree().leafCount(), 0u);
	}
}

class ValidFileTest : public ::testing::TestWithParam<Writer>
{
  protected:
	TemporaryDirectory m_directory;
};

// Takes one file through four stages: the scan, the topology walk of each grid, the comparison of
// descriptors with OpenVDB's reader, and the full probe through VDBObject. The first two use the
// descriptor opened here; the later ones open the file anew by its name.
TEST_P(ValidFileTest, PassesTheScanAndEveryWalkAndReadsThroughout)
{
	// The Python and vdb_tool writers work in processes of their own, so the grid types still have
	// to be registered in this one before OpenVDB's reader is used.
	initializeOpenVDB();
	const std::string fileName = m_directory.file("valid.vdb");
	if (!GetParam().write(fileName, m_directory))
	{
		GTEST_SKIP() << GetParam().name << ": the writer is not installed";
	}

	const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	OstrelVDB::FileScan scan;
	// Fatal on a throw, since the stages below would otherwise work on an empty scan.
	ASSERT_NO_THROW(scan = OstrelVDB::scanFile(fd, fileName));
	for (size_t i = 0; i < scan.grids.size(); ++i)
	{
		// Not fatal, so one run names all the grids whose walk is refused.
		EXPECT_NO_THROW(OstrelVDB::checkTopology(fd, scan, i, fileName)) << scan.grids[i].name;
	}
	::close(fd);
	expectDescriptorsAsOpenVDBReadsThem(fileName, scan);

	// Every step a host takes, through the object: each must answer.
	Ostrel::MessageHandler::Scope quiet(std::make_shared<Ostrel::CapturingMessageHandler>());
	Probe probe("object");
	const std::string content = probeObject(fileName, probe);
	// Probe gives this exact line only when no step threw. Answers that disagree do not change it
	// and are collected from the "problem" lines below.
	EXPECT_THAT(probe.lines(), ::testing::Contains("outcome object all answers"));
	std::vector<std::string> problems;
	for (const std::string &line : probe.lines())
	{
		// Copies of a points grid serialise differently from their source once its attributes
		// are loaded: a fault of the object's hash, not of the file or its reading.
		const bool knownHashFault = std::string(GetParam().name) == "Points" && line == "problem object a copy differs from its source";
		if (line.rfind("problem ", 0) == 0 && !knownHashFault)
		{
			problems.push_back(line);
		}
	}
	EXPECT_THAT(problems, ::testing::IsEmpty());
	// probeObject returns an empty string when opening, copying or editing was refused, so this
	// also shows that the copy's grids were read and hashed.
	EXPECT_FALSE(content.empty());
	EXPECT_THAT(probe.lines(), ::testing::Contains("grids " + std::to_string(
	                                                              [&]
	                                                              {
		                                                              // A set, so a repeated name counts once: the object
		                                                              // must list as many names as are distinct in the
		                                                              // scan. A file of three differently named grids
		                                                              // gives "grids 3", one without grids "grids 0".
		                                                              std::set<std::string> names;
		                                                              for (const OstrelVDB::GridScan &grid : scan.grids)
		                                                              {
			                                                              names.insert(grid.name);
		                                                              }
		                                                              return names.size();
	                                                              }())));
}

INSTANTIATE_TEST_SUITE_P(Writers, ValidFileTest, ::testing::ValuesIn(g_writers),
                         [](const ::testing::TestParamInfo<Writer> &info) { return std::string(info.param.name); });

// First compares the bound of the whole object with the union computed from the grids in memory,
// then that of the instance alone, after the grid whose tree it shares has been removed.
TEST(InstanceBoundTest, AnInstanceIsBoundedByItsParentsBoxThroughItsOwnTransform)
{
	TemporaryDirectory directory;
	const std::string fileName = directory.file("instanced.vdb");
	const openvdb::GridPtrVec grids = instancedGrids();
	writeVDB(fileName, grids);

	// A default Box3f is empty, so the first extendBy sets it to that point and the loop needs no
	// special first case.
	Imath::Box3f expected;
	for (const openvdb::GridBase::Ptr &grid : grids)
	{
		const openvdb::CoordBBox box = grid->evalActiveVoxelBoundingBox();
		// Voxel centres lie at integer indices, so the half voxel on both sides gives the outer
		// faces. Index 0 alone covers -0.5 to 0.5, which the instance's transform takes to 9 to 11
		// in x.
		const openvdb::BBoxd index(box.min().asVec3d() - openvdb::Vec3d(0.5), box.max().asVec3d() + openvdb::Vec3d(0.5));
		const openvdb::BBoxd world = grid->transform().indexToWorld(index);
		expected.extendBy(Imath::V3f(float(world.min().x()), float(world.min().y()), float(world.min().z())));
		expected.extendBy(Imath::V3f(float(world.max().x()), float(world.max().y()), float(world.max().z())));
	}

	const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	ASSERT_FALSE(object->descriptor("instance")->getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MIN))
	    << "the writer now records an instance's box; this test no longer shows the mend";
	// An exact comparison of floats: the expected corners are computed in double and narrowed at
	// the end, so the object has to arrive at the same rounding.
	EXPECT_EQ(object->bound(), expected);
	// The instance alone: its parent's index box through its own transform.
	const openvdb::CoordBBox box = grids[0]->evalActiveVoxelBoundingBox();
	const openvdb::BBoxd world = grids[1]->transform().indexToWorld(
	    openvdb::BBoxd(box.min().asVec3d() - openvdb::Vec3d(0.5), box.max().asVec3d() + openvdb::Vec3d(0.5)));
	// With the parent gone from the object, the instance's bound must still be found from the
	// parent's box, though no grid of that name is listed any more.
	object->removeGrid("parent");
	object->removeGrid("velocity");
	EXPECT_EQ(object->bound(), Imath::Box3f(Imath::V3f(float(world.min().x()), float(world.min().y()), float(world.min().z())),
	                                        Imath::V3f(float(world.max().x()), float(world.max().y()), float(world.max().z()))));
}

// Counts the process's open handles on the file while an object and its copy are read and released
// in turn. The count must stay at 1 as long as one of them has a grid still to read, and fall to 0
// with the last.
TEST(ScannedFileTest, OneDescriptorServesTheObjectItsCopiesAndUnreadRecordsUntilTheLastGoes)
{
	TemporaryDirectory directory;
	const std::string fileName = directory.file("two.vdb");
	writeVDB(fileName, {sphere("a"), vectorBox("b")});

	OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
	// Descriptors and mappings of the file alike: one descriptor, never a mapping.
	EXPECT_EQ(openHandlesOn(fileName), 1u);
	// Taken before a grid is read, so both records of the copy are still unread when the original
	// has read its own.
	OstrelVDB::VDBObjectPtr copy = object->copy();
	const OstrelVDB::VDBObject &constObject = *object;
	ASSERT_TRUE(constObject.findGrid("a"));
	ASSERT_TRUE(constObject.findGrid("b"));
	EXPECT_EQ(openHandlesOn(fileName), 1u) << "the copy's records are still to be read; grids read into private memory";
	object.reset();
	EXPECT_EQ(openHandlesOn(fileName), 1u);
	const OstrelVDB::VDBObject &constCopy = *copy;
	// Reads "a" and leaves "b" unread. The reset below must then close the file although a record
	// was still waiting for it.
	ASSERT_TRUE(constCopy.findGrid("a"));
	copy.reset();
	EXPECT_EQ(openHandlesOn(fileName), 0u);
}

//////////////////////////////////////////////////////////////////////////
// Damage
//////////////////////////////////////////////////////////////////////////

// Where the parts of the damaged files' source lie, as the scan found them.
struct SourceLayout
{
	// Filled in the test from a line of text the writing child reports. Offsets count from the
	// start of the file, and those of a grid belong to the first one, the sphere.
	int64_t size = 0;
	int64_t gridCountPos = 0;
	int64_t descriptorPos = 0, gridPos = 0, blockPos = 0, endPos = 0, topologyPos = 0, delayedLoadPos = 0;
	int leafByte = 0; // the first leaf's mask-compression byte
};

// Overwrites four bytes in place and leaves the length as it is, so the parts behind keep their
// offsets. memcpy because pos need not be aligned. The caller must keep pos + 4 within the string.
void putInt32(std::string &bytes, int64_t pos, int32_t value)
{
	std::memcpy(&bytes[size_t(pos)], &value, 4);
}

// The same for the eight-byte fields: grid offsets and the sizes of leaf chunks.
void putInt64(std::string &bytes, int64_t pos, int64_t value)
{
	std::memcpy(&bytes[size_t(pos)], &value, 8);
}

using CraftedDamage = Damage<SourceLayout>;

// The first file-metadata entry of the source is "creator", a string.
const int64_t g_firstFileMetaSize = 57 + 4 + (4 + 7) + (4 + 6);
// The first grid is a float grid with a uniform-scale transform of 120 bytes.
const int64_t g_uniformScaleMap = 4 + 15 + 120;

// Where the size of the first leaf's compressed values lies. The leaf's buffer starts with its
// 64-byte value mask and the one-byte code m. Codes 2 and 4 add one inactive float, 5 adds two,
// and 3 to 5 add a 64-byte selection mask. So m = 0 gives blockPos + 65, m = 3 gives + 129 and m =
// 5 gives + 137. The float sizes hold because the first grid is a float grid at full precision.
int64_t firstChunkPos(const SourceLayout &l)
{
	const int m = l.leafByte;
	return l.blockPos + 64 + 1 + ((m == 2 || m == 4) ? 4 : m == 5 ? 8 : 0) + ((m >= 3 && m <= 5) ? 64 : 0);
}

// Name, edit, and a part of the message the refusal must carry. The header takes 57 bytes, so the
// file metadata's count is at 57, its first name's length at 61 and the first value's size at 57 +
// 4 + 11 + 10 = 82. A descriptor ends in three 8-byte offsets, so the grid, block and end
// positions are at gridPos - 24, - 16 and - 8. At gridPos come the compression flags, then the
// metadata count at + 4 and the first name's length at + 8. A negative chunk size marks values
// stored uncompressed.
const CraftedDamage g_damage[] = {
    {"Stub4", [](std::string &b, const SourceLayout &) { b.resize(4); }, "shorter than the smallest OpenVDB file"},
    {"Stub16", [](std::string &b, const SourceLayout &) { b.resize(16); }, "shorter than the smallest OpenVDB file"},
    {"Stub61", [](std::string &b, const SourceLayout &) { b.resize(61); }, "shorter than the smallest OpenVDB file"},
    {"Stub64", [](std::string &b, const SourceLayout &) { b.resize(64); }, "shorter than the smallest OpenVDB file"},
    {"CutInTheFileMetadata", [](std::string &b, const SourceLayout &) { b.resize(90); }, "runs past"},
    {"CutInTheDescriptors", [](std::string &b, const SourceLayout &l) { b.resize(size_t(l.descriptorPos + 10)); }, "grid count"},
    {"NoMagic", [](std::string &b, const SourceLayout &) { b[0] = 'X'; }, "is not an OpenVDB file"},
    {"FutureVersion", [](std::string &b, const SourceLayout &) { putInt32(b, 8, 300); }, "file format version 300"},
    {"AncientVersion", [](std::string &b, const SourceLayout &) { putInt32(b, 8, 3); }, "file format version 3"},
    {"BadUuid", [](std::string &b, const SourceLayout &) { b[30] = '#'; }, "UUID"},
    {"HugeFileMetadataCount", [](std::string &b, const SourceLayout &) { putInt32(b, 57, -1); }, "metadata count"},
    {"HugeFileMetadataValue", [](std::string &b, const SourceLayout &) { putInt32(b, g_firstFileMetaSize, 0x7fffffff); }, "runs past"},
    {"HugeFileMetadataName", [](std::string &b, const SourceLayout &) { putInt32(b, 61, -16); }, "a metadata name"},
    {"HugeGridCount", [](std::string &b, const SourceLayout &l) { putInt32(b, l.gridCountPos, 0x7fffffff); }, "grid count"},
    {"NegativeGridCount", [](std::string &b, const SourceLayout &l) { putInt32(b, l.gridCountPos, -2); }, "grid count"},
    {"HugeGridName", [](std::string &b, const SourceLayout &l) { putInt32(b, l.descriptorPos, -16); }, "the grid name"},
    {"EndPastTheFile", [](std::string &b, const SourceLayout &l) { putInt64(b, l.gridPos - 8, l.size + 100); }, "do not lie in order"},
    {"NegativeEnd", [](std::string &b, const SourceLayout &l) { putInt64(b, l.gridPos - 8, -1); }, "do not lie in order"},
    {"EndLoopingBack", [](std::string &b, const SourceLayout &l) { putInt64(b, l.gridPos - 8, l.descriptorPos); }, "do not lie in order"},
    {"GridPosElsewhere", [](std::string &b, const SourceLayout &l) { putInt64(b, l.gridPos - 24, 0); }, "do not lie in order"},
    {"BlockAfterEnd", [](std::string &b, const SourceLayout &l) { putInt64(b, l.gridPos - 16, l.endPos + 1); }, "do not lie in order"},
    {"UnknownCompression", [](std::string &b, const SourceLayout &l) { putInt32(b, l.gridPos, 0x40); }, "compression flags"},
    {"HugeGridMetadataCount", [](std::string &b, const SourceLayout &l) { putInt32(b, l.gridPos + 4, 0x40000000); }, "metadata count"},
    {"HugeGridMetadataName", [](std::string &b, const SourceLayout &l) { putInt32(b, l.gridPos + 8, 0x7ffffff0); }, "a metadata name"},
    {"HugeMapName", [](std::string &b, const SourceLayout &l) { putInt32(b, l.topologyPos - g_uniformScaleMap, 0x7fffffff); },
     "map type name"},
    {"UnknownMap", [](std::string &b, const SourceLayout &l) { b[size_t(l.topologyPos - g_uniformScaleMap + 4)] = 'Q'; }, "map type"},
    {"HugeDelayedLoadCount", [](std::string &b, const SourceLayout &l) { putInt32(b, l.delayedLoadPos, 0x7fffffff); }, "delayed-load"},
    {"DelayedLoadCountOffByOne",
     [](std::string &b, const SourceLayout &l)
     {
	     // Reads the true count and adds one, so the value stays plausible and a mere limit on its
	     // size would not catch it.
	     int32_t count;
	     std::memcpy(&count, &b[size_t(l.delayedLoadPos)], 4);
	     putInt32(b, l.delayedLoadPos, count + 1);
     },
     "delayed-load"},
    {"HugeRootTileCount", [](std::string &b, const SourceLayout &l) { putInt32(b, l.topologyPos + 8, 0x7fffffff); }, "root's"},
    {"HugeRootChildCount", [](std::string &b, const SourceLayout &l) { putInt32(b, l.topologyPos + 12, int32_t(0x80000000u)); }, "root's"},
    {"RootChildCountOffByOne", [](std::string &b, const SourceLayout &l) { putInt32(b, l.topologyPos + 12, 2); }, "topology"},
    {"MisalignedRootChild", [](std::string &b, const SourceLayout &l) { putInt32(b, l.topologyPos + 16, 1); }, "not a multiple of 4096"},
    {"ChildAndTileAtOnce",
     [](std::string &b, const SourceLayout &l)
     {
	     // The first upper node's child mask follows the root's counts and the child's origin.
	     const size_t childMask = size_t(l.topologyPos + 28);
	     // The child's origin is at topologyPos + 16 and takes 12 bytes, which puts the mask at +
	     // 28. The search ends because an upper node of the sphere has at least one child, so some
	     // byte of its mask is not zero.
	     size_t i = childMask;
	     while (b[i] == 0)
	     {
		     ++i;
	     }
	     // An upper node has 32 x 32 x 32 slots, so its child mask takes 4096 bytes and the value
	     // mask follows right after. Copying the byte marks the same slots as active tiles that
	     // are already marked as children.
	     b[i + 4096] = b[i];
     },
     "active tile"},
    {"CutInTheTopology", [](std::string &b, const SourceLayout &l) { b.resize(size_t(l.topologyPos + 3000)); }, "do not lie in order"},
    {"HugeUncompressedLeafChunk", [](std::string &b, const SourceLayout &l) { putInt64(b, firstChunkPos(l), -(int64_t(1) << 40)); },
     "uncompressed chunk"},
    {"LeafChunkLongerThanTheBlock", [](std::string &b, const SourceLayout &l) { putInt64(b, firstChunkPos(l), int64_t(1) << 40); },
     "blosc chunk"},
    {"LeafBufferMaskDiffers", [](std::string &b, const SourceLayout &l) { b[size_t(l.blockPos + 3)] ^= 0x10; }, "another mask"},
};

using CraftedDamageTest = DamageTest<SourceLayout>;

// Runs in three steps: a child writes the source and reports its layout, this process makes the
// damaged copy, and a second child opens and reads that copy. The case passes when the refusal
// names the file and carries the entry's message.
TEST_P(CraftedDamageTest, IsRefusedWithAnIoErrorNamingTheFile)
{
	// Written and laid out in a child, so that this process never starts TBB's workers before
	// it forks the case.
	const std::string source = m_directory.file("source.vdb");
	const ChildResult written = runInChild(
	    [&]
	    {
		    openvdb::MetaMap meta;
		    meta.insertMeta("creator", openvdb::StringMetadata("FileScanTest"));
		    writeVDB(source, {sphere("sphere"), vectorBox("velocity")}, meta);
		    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
		    const OstrelVDB::FileScan scan = OstrelVDB::scanFile(fd, source);
		    ::close(fd);
		    // The first grid in the file, which is the sphere; the offsets and sizes used by the
		    // damage table are worked out for it.
		    const OstrelVDB::GridScan &g = scan.grids.at(0);
		    std::ifstream in(source, std::ios::binary);
		    in.seekg(g.blockPos + 64);
		    // Kept as an int, so the line below prints the code as a number and not as a
		    // character. It lies behind the 64 bytes of the leaf's mask.
		    const int leafByte = in.get();
		    std::ostringstream line;
		    // The order of the fields must match the extraction into SourceLayout below. The grid
		    // count is the four-byte integer just before the first descriptor, hence descriptorPos
		    // - 4.
		    line << "layout " << scan.fileSize << " " << g.descriptorPos - 4 << " " << g.descriptorPos << " " << g.gridPos << " "
		         << g.blockPos << " " << g.endPos << " " << g.topologyPos << " " << g.delayedLoadPos << " " << leafByte;
		    reportLine(line.str());
		    return 0;
	    },
	    g_caseTimeoutSeconds, size_t(8) << 30);
	// Stops here if the undamaged source could not be written or scanned, so that such a failure
	// is not taken for the refusal the case expects.
	ASSERT_EQ(written.exitCode, 0) << written.describe();
	ASSERT_EQ(written.lines.size(), 1u);
	SourceLayout l;
	// Skips the 7 characters of "layout ".
	std::istringstream fields(written.lines[0].substr(7));
	fields >> l.size >> l.gridCountPos >> l.descriptorPos >> l.gridPos >> l.blockPos >> l.endPos >> l.topologyPos >> l.delayedLoadPos >>
	    l.leafByte;

	const std::string damaged = writeDamagedCopy(m_directory, source, l, GetParam().apply);

	const ChildResult result = readInChild(
	    [&]
	    {
		    // Damage to the header, the metadata or the descriptors can be refused here already.
		    // Damage deeper in a grid may show only when findGrid reads it below.
		    OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(damaged);
		    object->bound();
		    // Through a const reference, so findGrid gives the grid for reading and the object
		    // does not count as edited.
		    const OstrelVDB::VDBObject &constObject = *object;
		    for (const std::string &name : object->gridNames())
		    {
			    try
			    {
				    constObject.findGrid(name);
			    }
			    catch (const openvdb::IoError &)
			    {
				    // Again, after a first refusal: the same refusal.
				    try
				    {
					    constObject.findGrid(name);
					    // Reported if the second access hands out a grid that the first refused,
					    // so the difference shows in the child's lines.
					    reportLine("no exception the second time");
				    }
				    catch (const openvdb::IoError &again)
				    {
					    reportLine(std::string("IoError ") + again.what());
				    }
				    // Lets the first refusal leave the lambda as it would without the second
				    // attempt, and ends the loop at the first damaged grid.
				    throw;
			    }
		    }
	    },
	    g_caseTimeoutSeconds);
	// A grid refused before its read stays unread and is refused alike at every access.
	expectOneRefusal(result, damaged, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, CraftedDamageTest, ::testing::ValuesIn(g_damage),
                         damageName<SourceLayout>);

} // namespace
