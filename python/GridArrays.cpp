// The grid types whose values reach arrays, and the loops that read them through const
// accessors: nothing here marks a grid as edited or touches Python.

#include "GridArrays.h"

#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Count.h>

namespace OstrelVDBPython
{

namespace
{

// Each entry point hands its untyped grid to withReadable(), which finds the concrete grid type
// and calls a generic lambda with the typed grid and a Readable tag naming the array's element
// type. The lambda casts the void buffer to that element type and fills it, so the buffer must be
// allocated from the dtype and component count valueLayout() gives for the same grid. copyBox()
// and copyVoxels() read through store() in TBB tasks, while copyMinMax() reduces the active
// values. A grid type outside the list leaves the buffer untouched.
template <typename Grid, typename Component> struct Readable
{
	using GridType = Grid;
	using ComponentType = Component;
};

// Double is the fallthrough: a component type added to the attempts in withReadable() without a
// branch here would be labelled float64 whatever its real width.
template <typename T> constexpr const char *dtypeOf()
{
	if constexpr (std::is_same_v<T, bool>)
		return "bool";
	else if constexpr (std::is_same_v<T, int32_t>)
		return "int32";
	else if constexpr (std::is_same_v<T, int64_t>)
		return "int64";
	else if constexpr (std::is_same_v<T, float>)
		return "float32";
	else
		return "float64";
}

/// Calls function with a Readable of the grid's type, if it is one; false otherwise.
template <typename Function> bool withReadable(const openvdb::GridBase &grid, Function &&function)
{
	using namespace openvdb;
	bool found = false;
	// The tag is passed for its type alone. Every attempt instantiates function for its grid type,
	// so a generic lambda given to withReadable() must compile for all of them, not just for the
	// type met at run time.
	auto attempt = [&](auto readable)
	{
		using R = decltype(readable);
		if (!found && grid.isType<typename R::GridType>())
		{
			found = true;
			function(readable, static_cast<const typename R::GridType &>(grid));
		}
	};
	attempt(Readable<BoolGrid, bool>());
	// ValueMask is no array element type, so a mask grid's active states go out as bools.
	attempt(Readable<MaskGrid, bool>());
	attempt(Readable<Int32Grid, int32_t>());
	attempt(Readable<Int64Grid, int64_t>());
	attempt(Readable<FloatGrid, float>());
	attempt(Readable<DoubleGrid, double>());
	// Vector grids name the scalar of one component; componentsOf() supplies the factor of three.
	attempt(Readable<Vec3IGrid, int32_t>());
	attempt(Readable<Vec3SGrid, float>());
	attempt(Readable<Vec3DGrid, double>());
	return found;
}

// Three is right for each vector grid in the list, all of them Vec3; a vector of another length
// would need its own count here and in store().
template <typename Grid> constexpr int componentsOf()
{
	return openvdb::VecTraits<typename Grid::ValueType>::IsVec ? 3 : 1;
}

/// Stores the value the grid holds at xyz, active or not (what getValue() gives), at out.
template <typename Grid, typename Component, typename Accessor> void store(Accessor &accessor, const openvdb::Coord &xyz, Component *out)
{
	using Value = typename Grid::ValueType;
	if constexpr (std::is_same_v<Value, openvdb::ValueMask>)
	{
		// A mask grid stores nothing but the active state.
		*out = accessor.isValueOn(xyz);
	}
	else
	{
		const Value &value = accessor.getValue(xyz);
		if constexpr (componentsOf<Grid>() == 3)
		{
			out[0] = value[0];
			out[1] = value[1];
			out[2] = value[2];
		}
		else
		{
			*out = static_cast<Component>(value);
		}
	}
}

} // namespace

ValueLayout valueLayout(const openvdb::GridBase &grid)
{
	ValueLayout layout{nullptr, 1};
	withReadable(grid,
	             [&](auto readable, const auto &typed)
	             {
		             using Grid = std::decay_t<decltype(typed)>;
		             // A Vec3SGrid gives {"float32", 3}, a MaskGrid {"bool", 1}. The dtype points
		             // at a string literal, so the layout may outlive the grid.
		             layout = {dtypeOf<typename decltype(readable)::ComponentType>(), componentsOf<Grid>()};
	             });
	return layout;
}

void copyBox(const openvdb::GridBase &grid, const openvdb::Coord &origin, const openvdb::Coord &shape, void *data)
{
	withReadable(grid,
	             [&](auto readable, const auto &typed)
	             {
		             using Grid = std::decay_t<decltype(typed)>;
		             using Component = typename decltype(readable)::ComponentType;
		             constexpr int components = componentsOf<Grid>();
		             Component *const values = static_cast<Component *>(data);
		             // Widened before multiplying, since two 32-bit extents can overflow an int.
		             // With shape (4, 5, 6) and three components, plane is 30 and the slice x = 2
		             // starts at element 2 * 30 * 3 = 180.
		             const size_t plane = size_t(shape.y()) * size_t(shape.z());
		             // Split along x only: each task writes whole slices of its own, so no two
		             // tasks touch the same element and no lock is needed.
		             tbb::parallel_for(tbb::blocked_range<int>(0, shape.x()),
		                               [&](const tbb::blocked_range<int> &range)
		                               {
			                               // One accessor per task, because it caches the nodes it
			                               // last visited and that cache must not be shared
			                               // between threads.
			                               auto accessor = typed.getConstAccessor();
			                               for (int x = range.begin(); x < range.end(); ++x)
			                               {
				                               Component *out = values + size_t(x) * plane * components;
				                               for (int y = 0; y < shape.y(); ++y)
				                               {
					                               for (int z = 0; z < shape.z(); ++z, out += components)
					                               {
						                               store<Grid>(accessor, origin.offsetBy(x, y, z), out);
					                               }
				                               }
			                               }
		                               });
	             });
}

void copyVoxels(const openvdb::GridBase &grid, const int64_t *coords, size_t count, void *data)
{
	withReadable(grid,
	             [&](auto readable, const auto &typed)
	             {
		             using Grid = std::decay_t<decltype(typed)>;
		             using Component = typename decltype(readable)::ComponentType;
		             constexpr int components = componentsOf<Grid>();
		             Component *const values = static_cast<Component *>(data);
		             // Ranges of 4096 points or fewer are not split further, so a small request
		             // stays in one task and one accessor serves a long run of points.
		             tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 4096),
		                               [&](const tbb::blocked_range<size_t> &range)
		                               {
			                               auto accessor = typed.getConstAccessor();
			                               for (size_t i = range.begin(); i < range.end(); ++i)
			                               {
				                               const int64_t *c = coords + 3 * i;
				                               // Coord holds 32-bit integers, so the caller's
				                               // triples have to lie within that range.
				                               const openvdb::Coord xyz{int32_t(c[0]), int32_t(c[1]), int32_t(c[2])};
				                               store<Grid>(accessor, xyz, values + i * components);
			                               }
		                               });
	             });
}

bool copyMinMax(const openvdb::GridBase &grid, void *data)
{
	bool any = false;
	withReadable(grid,
	             [&](auto readable, const auto &typed)
	             {
		             using Grid = std::decay_t<decltype(typed)>;
		             using Component = typename decltype(readable)::ComponentType;
		             using Value = typename Grid::ValueType;
		             Component *const values = static_cast<Component *>(data);
		             // This return leaves only the lambda: any stays false, data stays unwritten,
		             // and the caller must not read it.
		             if (typed.tree().activeVoxelCount() == 0)
		             {
			             return;
		             }
		             any = true;
		             if constexpr (std::is_same_v<Value, openvdb::ValueMask>)
		             {
			             // Active mask voxels all read as true, so both extremes are known without
			             // a scan.
			             values[0] = values[1] = true;
		             }
		             else
		             {
			             const openvdb::math::MinMax<Value> extrema = openvdb::tools::minMax(typed.tree());
			             if constexpr (componentsOf<Grid>() == 3)
			             {
				             for (int i = 0; i < 3; ++i)
				             {
					             // The minimum fills elements 0 to 2 and the maximum 3 to 5, which
					             // is an array of shape (2, 3).
					             values[i] = extrema.min()[i];
					             values[3 + i] = extrema.max()[i];
				             }
			             }
			             else
			             {
				             values[0] = static_cast<Component>(extrema.min());
				             values[1] = static_cast<Component>(extrema.max());
			             }
		             }
	             });
	return any;
}

} // namespace OstrelVDBPython
