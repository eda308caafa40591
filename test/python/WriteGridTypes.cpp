// Writes a .vdb file with one small grid of each of several types, for the Python tests: pyopenvdb
// can make only the types it wraps.

#include <iostream>

#include <openvdb/openvdb.h>

namespace
{

// Active voxels at (1, 2, 3) with the value and at (2, 2, 3) with the second value.
template <typename Grid>
openvdb::GridBase::Ptr makeGrid(const std::string &name, const typename Grid::ValueType &value, const typename Grid::ValueType &second,
                                const typename Grid::ValueType &background = {})
{
	typename Grid::Ptr grid = Grid::create(background);
	grid->setName(name);
	grid->tree().setValue(openvdb::Coord(1, 2, 3), value);
	grid->tree().setValue(openvdb::Coord(2, 2, 3), second);
	return grid;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2)
	{
		std::cerr << "usage: WriteGridTypes FILE.vdb\n";
		return 2;
	}
	openvdb::initialize();
	// Values no float type rounds: 2^40 + 1 in int64, 0.1 in double.
	openvdb::GridPtrVec grids = {
	    makeGrid<openvdb::FloatGrid>("float", 1.5f, -0.5f),
	    makeGrid<openvdb::Int32Grid>("int32", 7, -70000, -1),
	    makeGrid<openvdb::Int64Grid>("int64", (int64_t(1) << 40) + 1, -3),
	    makeGrid<openvdb::DoubleGrid>("double", 0.1, 2.5, 9.0),
	    makeGrid<openvdb::BoolGrid>("bool", true, true),
	    makeGrid<openvdb::Vec3IGrid>("vec3i", openvdb::Vec3i(1, 2, 3), openvdb::Vec3i(-4, 5, 6)),
	    makeGrid<openvdb::Vec3DGrid>("vec3d", openvdb::Vec3d(0.1, 0.2, 0.3), openvdb::Vec3d(1, 1, 1)),
	    makeGrid<openvdb::MaskGrid>("mask", true, true),
	};
	openvdb::io::File file(argv[1]);
	file.write(grids);
	file.close();
	return 0;
}
