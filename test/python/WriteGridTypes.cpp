// Writes a .vdb file with one small grid of each of several types, for the Python tests: pyopenvdb
// can make only the types it wraps.

#include <iostream>

#include <openvdb/openvdb.h>

namespace
{

template <typename Grid> openvdb::GridBase::Ptr makeGrid(const std::string &name, const typename Grid::ValueType &value)
{
	typename Grid::Ptr grid = Grid::create();
	grid->setName(name);
	grid->tree().setValue(openvdb::Coord(1, 2, 3), value);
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
	openvdb::GridPtrVec grids = {
	    makeGrid<openvdb::FloatGrid>("float", 1.5f),  makeGrid<openvdb::Int64Grid>("int64", 7),
	    makeGrid<openvdb::DoubleGrid>("double", 2.5), makeGrid<openvdb::Vec3IGrid>("vec3i", openvdb::Vec3i(1, 2, 3)),
	    makeGrid<openvdb::MaskGrid>("mask", true),
	};
	openvdb::io::File file(argv[1]);
	file.write(grids);
	file.close();
	return 0;
}
