// Writes .vdb files with one small grid of each of several types, and prints values as OpenVDB's
// accessors read them, for the Python tests: pyopenvdb can make and read only the types it wraps.

#include <iostream>
#include <string>
#include <type_traits>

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

// Values stored on inactive voxels and an inactive tile, none of them the background, next to an
// active voxel.
template <typename Grid>
openvdb::GridBase::Ptr makeInactiveGrid(const std::string &name, const typename Grid::ValueType &active,
                                        const typename Grid::ValueType &inactive, const typename Grid::ValueType &tile,
                                        const typename Grid::ValueType &background)
{
	typename Grid::Ptr grid = Grid::create(background);
	grid->setName(name);
	grid->tree().setValueOn(openvdb::Coord(1, 2, 3), active);
	grid->tree().setValueOff(openvdb::Coord(2, 2, 3), inactive);
	grid->tree().setValueOff(openvdb::Coord(0, 0, 0), inactive);
	grid->tree().addTile(1, openvdb::Coord(8, 0, 0), tile, false);
	return grid;
}

template <typename Value> void printValue(const Value &value)
{
	if constexpr (openvdb::VecTraits<Value>::IsVec)
	{
		std::cout << value[0] << ' ' << value[1] << ' ' << value[2] << '\n';
	}
	else
	{
		std::cout << value << '\n';
	}
}

// One line per voxel of the box, x slowest, z fastest, as the grid's accessor reads it.
int printValues(const std::string &path, const std::string &name, const openvdb::Coord &origin, const openvdb::Coord &shape)
{
	openvdb::io::File file(path);
	file.open(false);
	const openvdb::GridBase::Ptr base = file.readGrid(name);
	bool printed = false;
	auto attempt = [&](auto *typeTag)
	{
		using Grid = std::remove_pointer_t<decltype(typeTag)>;
		if (printed || !base->isType<Grid>())
			return;
		printed = true;
		std::cout.precision(17);
		const auto accessor = static_cast<const Grid &>(*base).getConstAccessor();
		for (int x = 0; x < shape.x(); ++x)
			for (int y = 0; y < shape.y(); ++y)
				for (int z = 0; z < shape.z(); ++z)
					printValue(accessor.getValue(origin.offsetBy(x, y, z)));
	};
	attempt(static_cast<openvdb::Int32Grid *>(nullptr));
	attempt(static_cast<openvdb::Int64Grid *>(nullptr));
	attempt(static_cast<openvdb::DoubleGrid *>(nullptr));
	attempt(static_cast<openvdb::Vec3IGrid *>(nullptr));
	attempt(static_cast<openvdb::Vec3DGrid *>(nullptr));
	attempt(static_cast<openvdb::MaskGrid *>(nullptr));
	attempt(static_cast<openvdb::FloatGrid *>(nullptr));
	attempt(static_cast<openvdb::BoolGrid *>(nullptr));
	attempt(static_cast<openvdb::Vec3SGrid *>(nullptr));
	return printed ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	const std::string mode = argc > 1 ? argv[1] : "";
	if (!(argc == 2 && mode[0] != '-') && !(argc == 3 && mode == "--inactive") && !(argc == 10 && mode == "--values"))
	{
		std::cerr << "usage: WriteGridTypes FILE.vdb | --inactive FILE.vdb | --values FILE.vdb GRID I J K NX NY NZ\n";
		return 2;
	}
	openvdb::initialize();
	if (mode == "--values")
	{
		const auto at = [&](int i) { return std::stoi(argv[i]); };
		return printValues(argv[2], argv[3], openvdb::Coord(at(4), at(5), at(6)), openvdb::Coord(at(7), at(8), at(9)));
	}
	if (mode == "--inactive")
	{
		using openvdb::Vec3d;
		using openvdb::Vec3i;
		openvdb::GridPtrVec grids = {
		    makeInactiveGrid<openvdb::Int32Grid>("int32", 7, -70000, 12, -1),
		    makeInactiveGrid<openvdb::Int64Grid>("int64", (int64_t(1) << 40) + 1, -3, 5, 2),
		    makeInactiveGrid<openvdb::DoubleGrid>("double", 0.1, -2.5, 4.25, 9.0),
		    makeInactiveGrid<openvdb::Vec3IGrid>("vec3i", Vec3i(1, 2, 3), Vec3i(-4, 5, 6), Vec3i(7, 8, 9), Vec3i(1, 1, 1)),
		    makeInactiveGrid<openvdb::Vec3DGrid>("vec3d", Vec3d(0.1, 0.2, 0.3), Vec3d(-1, 2, -3), Vec3d(4, 5, 6), Vec3d(0.5)),
		    makeInactiveGrid<openvdb::MaskGrid>("mask", true, false, false, false),
		};
		openvdb::io::File file(argv[2]);
		file.write(grids);
		file.close();
		return 0;
	}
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
