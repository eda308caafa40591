// Writes a .vdb file with one points grid, "points", of the positions given (world space, voxel
// size 1, so index space too), for the Python tests: pyopenvdb cannot make points grids.

#include <cstdlib>
#include <iostream>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointDataGrid.h>

int main(int argc, char **argv)
{
	if (argc < 2 || (argc - 2) % 3 != 0)
	{
		std::cerr << "usage: WritePointsGrid FILE.vdb [X Y Z ...]\n";
		return 2;
	}
	openvdb::initialize();
	std::vector<openvdb::Vec3R> positions;
	for (int i = 2; i < argc; i += 3)
	{
		positions.emplace_back(std::atof(argv[i]), std::atof(argv[i + 1]), std::atof(argv[i + 2]));
	}
	const openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(1.0);
	openvdb::points::PointDataGrid::Ptr grid =
	    openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(positions, *transform);
	grid->setName("points");
	openvdb::io::File file(argv[1]);
	file.write({grid});
	file.close();
	return 0;
}
