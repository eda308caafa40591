// Writes a few tiny OpenVDB files into the folder named on the command line, as the fuzzer's
// seed corpus: every grid kind and metadata kind that the plug-in treats differently.

#include <cstdio>
#include <string>

#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "VDBTestFiles.h"

int main(int argc, char **argv)
{
	if (argc != 2)
	{
		std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
		return 2;
	}
	using namespace OstrelVDBTest;
	initializeOpenVDB();
	const std::string folder = argv[1];

	openvdb::FloatGrid::Ptr box = makeBoxGrid("density", 0.5, openvdb::Coord(0), openvdb::Coord(1), 1.0f);
	// An empty list of grids: a file with a header but nothing to show.
	writeVDB(folder + "/no-grids.vdb", {});
	writeVDB(folder + "/one-box.vdb", {box});
	// The same box as in one-box.vdb, so the two files differ just by the extra arguments.
	writeVDB(folder + "/no-statistics.vdb", {box}, openvdb::MetaMap(), false);

	// Radius 1.5 at voxel size 0.5 is 3 voxels, with a narrow band of 2 voxels on either side,
	// which keeps the file tiny.
	openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.5f, openvdb::Vec3f(2.0f), 0.5f, 2.0f);
	sphere->setName("sphere");
	openvdb::Vec3SGrid::Ptr velocity =
	    makeBoxGrid<openvdb::Vec3SGrid>("velocity", 1.0, openvdb::Coord(-1), openvdb::Coord(0), openvdb::Vec3s(1, 2, 3));
	openvdb::Int32Grid::Ptr ids =
	    makeBoxGrid<openvdb::Int32Grid>("ids", 2.0, openvdb::Coord(3), openvdb::Coord(3), 7, openvdb::Vec3d(1, 2, 3));
	// One entry for each of several metadata types. The value 2^40 does not fit in 32 bits, so a
	// narrowing conversion would show.
	ids->insertMeta("text", openvdb::StringMetadata("a label"));
	ids->insertMeta("flag", openvdb::BoolMetadata(true));
	ids->insertMeta("big", openvdb::Int64Metadata(int64_t(1) << 40));
	ids->insertMeta("ratio", openvdb::DoubleMetadata(0.25));
	ids->insertMeta("direction", openvdb::Vec3SMetadata(openvdb::Vec3s(0, 1, 0)));
	writeVDB(folder + "/kinds.vdb", {sphere, velocity, ids});

	// Shares the name "density" with the box but has other voxels, so a reader has to tell two
	// grids of one name apart.
	openvdb::FloatGrid::Ptr twin = makeBoxGrid("density", 1.0, openvdb::Coord(5), openvdb::Coord(6), 2.0f);
	openvdb::io::File uncompressed(folder + "/same-names-uncompressed.vdb");
	// Must come before write(), which applies the setting as it stores the grids.
	uncompressed.setCompression(openvdb::io::COMPRESS_NONE);
	uncompressed.write({box, twin});
	uncompressed.close();
	return 0;
}
