// The Python module OstrelVDB: the volume object, its grids handed to and from pyopenvdb, and the
// ".vdb" scene format, registered as the plug-in loads with this module.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/python.hpp>

#include "OstrelVDB/VDBObject.h"

#include "GridHandoff.h"
#include "PreviewBinding.h"
#include "PythonSupport.h"

namespace bp = boost::python;
using namespace OstrelPython;
using namespace OstrelVDBPython;
using OstrelVDB::VDBObject;
using OstrelVDB::VDBObjectPtr;

namespace
{

VDBObjectPtr construct(const std::string &fileName)
{
	return withoutGil(Access::Read, [&] { return VDBObjectPtr(new VDBObject(fileName)); });
}

bp::list gridNames(const VDBObject &object)
{
	std::vector<std::string> names = locked(Access::Read, [&] { return object.gridNames(); });
	std::sort(names.begin(), names.end());
	bp::list result;
	for (const std::string &name : names)
	{
		result.append(name);
	}
	return result;
}

/// Reads the grid from the file if it is still to be read: the long part of handing it out, done
/// without the GIL as a const read, which drops no owner of any grid.
void readWithoutGil(const VDBObject &object, const std::string &name)
{
	withoutGil(Access::Read, [&] { object.findGrid(name); });
}

bp::object findGrid(VDBObject &object, const std::string &name)
{
	// Nothing is read or changed for a name that is absent or a type Python cannot take.
	openvdb::GridBase::ConstPtr descriptor = locked(Access::Read, [&] { return object.descriptor(name); });
	if (!descriptor)
	{
		return bp::object();
	}
	// An empty grid of the same type and name is checked instead: holding the descriptor would
	// count as another owner of a grid already read, and make the edit below copy the grid.
	const openvdb::GridBase::ConstPtr checked = descriptor->copyGridWithNewTree();
	descriptor.reset();
	return gridToPython(*checked,
	                    [&]
	                    {
		                    readWithoutGil(object, name);
		                    return locked(Access::Edit, [&] { return object.findGrid(name); });
	                    });
}

void insertGrid(VDBObject &object, const bp::object &grid)
{
	openvdb::GridBase::Ptr shared = gridFromPython(grid);
	locked(Access::Edit, [&] { object.insertGrid(std::move(shared)); });
}

void removeGrid(VDBObject &object, const std::string &name)
{
	locked(Access::Edit, [&] { object.removeGrid(name); });
}

Ostrel::CompoundObjectPtr metadata(VDBObject &object, const std::string &name)
{
	// Unchanged, the recorded metadata are what metadata() gives, and nothing is read.
	const Ostrel::CompoundObjectPtr recorded =
	    locked(Access::Read, [&] { return object.unmodifiedFromFile() ? object.recordedMetadata(name) : nullptr; });
	if (recorded)
	{
		return recorded;
	}
	// VDBObject::metadata() in three steps, so that reading and the statistics run without the
	// GIL while the edit that may copy the grid (and drop an owner) keeps it.
	readWithoutGil(object, name);
	const openvdb::GridBase::Ptr grid = locked(Access::Edit, [&] { return object.findGrid(name); });
	if (!grid)
	{
		return new Ostrel::CompoundObject;
	}
	withoutGil(Access::Edit, [&] { grid->addStatsMetadata(); });
	return locked(Access::Read, [&] { return object.recordedMetadata(name); });
}

Ostrel::CompoundObjectPtr recordedMetadata(const VDBObject &object, const std::string &name)
{
	return locked(Access::Read, [&] { return object.recordedMetadata(name); });
}

/// What a grid's descriptor says, gathered under the lock and converted after it.
struct DescriptorInfo
{
	std::string name, gridType, valueType, gridClass, mapType;
	openvdb::Vec3d voxelSize;
	std::optional<openvdb::Mat4d> indexToWorld;
	std::optional<std::pair<openvdb::Vec3i, openvdb::Vec3i>> indexBox;
	std::optional<int64_t> activeVoxelCount;
};

template <typename T> std::optional<T> recorded(const openvdb::GridBase &grid, const std::string &name)
{
	const auto value = grid.getMetadata<openvdb::TypedMetadata<T>>(name);
	return value ? std::optional<T>(value->value()) : std::nullopt;
}

DescriptorInfo describe(const openvdb::GridBase &grid)
{
	DescriptorInfo info;
	info.name = grid.getName();
	info.gridType = grid.type();
	info.valueType = grid.valueType();
	info.gridClass = openvdb::GridBase::gridClassToString(grid.getGridClass());
	info.mapType = grid.transform().mapType();
	info.voxelSize = grid.voxelSize();
	if (grid.transform().isLinear())
	{
		info.indexToWorld = grid.transform().baseMap()->getAffineMap()->getMat4();
	}
	const auto min = recorded<openvdb::Vec3i>(grid, openvdb::GridBase::META_FILE_BBOX_MIN);
	const auto max = recorded<openvdb::Vec3i>(grid, openvdb::GridBase::META_FILE_BBOX_MAX);
	// OpenVDB records an empty grid's box as min INT_MAX, max INT_MIN.
	if (min && max && min->x() <= max->x() && min->y() <= max->y() && min->z() <= max->z())
	{
		info.indexBox.emplace(*min, *max);
	}
	info.activeVoxelCount = recorded<int64_t>(grid, openvdb::GridBase::META_FILE_VOXEL_COUNT);
	return info;
}

template <typename V> bp::tuple vector(const V &v)
{
	return bp::make_tuple(v[0], v[1], v[2]);
}

bp::object descriptor(const VDBObject &object, const std::string &name)
{
	const std::optional<DescriptorInfo> info = locked(Access::Read,
	                                                  [&]() -> std::optional<DescriptorInfo>
	                                                  {
		                                                  const openvdb::GridBase::ConstPtr grid = object.descriptor(name);
		                                                  return grid ? std::optional<DescriptorInfo>(describe(*grid)) : std::nullopt;
	                                                  });
	if (!info)
	{
		return bp::object();
	}
	bp::dict result;
	result["name"] = info->name;
	result["gridType"] = info->gridType;
	result["valueType"] = info->valueType;
	result["gridClass"] = info->gridClass;
	result["voxelSize"] = vector(info->voxelSize);
	result["mapType"] = info->mapType;
	bp::object matrix;
	if (info->indexToWorld)
	{
		bp::list rows;
		for (int row = 0; row < 4; ++row)
		{
			const openvdb::Mat4d &m = *info->indexToWorld;
			rows.append(bp::make_tuple(m(row, 0), m(row, 1), m(row, 2), m(row, 3)));
		}
		matrix = bp::tuple(rows);
	}
	result["indexToWorld"] = matrix;
	result["indexBox"] =
	    info->indexBox ? bp::object(bp::make_tuple(vector(info->indexBox->first), vector(info->indexBox->second))) : bp::object();
	result["activeVoxelCount"] = info->activeVoxelCount ? bp::object(*info->activeVoxelCount) : bp::object();
	return result;
}

Imath::Box3f bound(const VDBObject &object)
{
	return withoutGil(Access::Read, [&] { return object.bound(); });
}

std::string fileName(const VDBObject &object)
{
	return locked(Access::Read, [&] { return object.fileName(); });
}

bool unmodifiedFromFile(const VDBObject &object)
{
	return locked(Access::Read, [&] { return object.unmodifiedFromFile(); });
}

const char *const g_moduleDoc = R"(OstrelVDB: OpenVDB volumes as framework objects, shared with pyopenvdb.

Importing it loads the OstrelVDB plug-in, so SceneInterface.create opens ".vdb" files, and imports
pyopenvdb, whose grid classes findGrid() returns and insertGrid() takes.

Inspecting costs no read: gridNames(), descriptor(name) (value type, transform, voxel size and
the index box and active voxel count the file recorded), recordedMetadata(name), bound() and
hash() of an unchanged object read no voxels.

Reading through Python counts as editing: Python cannot be kept from changing a grid it holds, so
findGrid() hands out the grid as the C++ call for editing does. The grid is copied first when
anybody else holds it (a copy of the object, the scene, an earlier Python holder), and the object
no longer counts as unmodified from its file, so metadata() recomputes statistics and hash()
serialises the grid. The first findGrid() of a grid reads it with all of its voxels. While a grid
from findGrid() is still held, hash() serialises it again at every call, so the hash always
follows your edits; once you let go, its hash is kept again.
)";

} // namespace

BOOST_PYTHON_MODULE(OstrelVDB)
{
	bp::scope().attr("__doc__") = g_moduleDoc;
	// The base class Object and the framework's value converters, then pyopenvdb's grid classes.
	bp::import("Ostrel");
	bp::import("pyopenvdb");
	// After pyopenvdb's, so that ours are tried first.
	registerExceptionTranslators();

	bp::class_<VDBObject, VDBObjectPtr, bp::bases<Ostrel::Object>, boost::noncopyable>(
	    "VDBObject", "The named OpenVDB grids of a file, read lazily, hashed and copied on write.", bp::init<>("An object without grids."))
	    .def("__init__", bp::make_constructor(&construct, bp::default_call_policies(), (bp::arg("fileName"))),
	         "Opens the file and reads every grid's descriptor; no voxels are read.")
	    .def("gridNames", &gridNames, "The grids' names, sorted.")
	    .def("findGrid", &findGrid, (bp::arg("name")),
	         "The grid as a pyopenvdb grid holding the object's own grid, or None. Counts as an edit: the grid is copied first "
	         "when shared, and the object is marked changed. TypeError for a grid type pyopenvdb does not wrap.")
	    .def("insertGrid", &insertGrid, (bp::arg("grid")), "Stores a pyopenvdb grid under its name, shared, not copied.")
	    .def("removeGrid", &removeGrid, (bp::arg("name")))
	    .def("descriptor", &descriptor, (bp::arg("name")),
	         "A dict of what the grid's descriptor says (name, gridType, valueType, gridClass, voxelSize, mapType, indexToWorld, "
	         "and the recorded indexBox and activeVoxelCount, None when not recorded), or None when absent. Reads nothing.")
	    .def("metadata", &metadata, (bp::arg("name")),
	         "The grid's metadata as a dict; on a changed object its statistics are recomputed first.")
	    .def("recordedMetadata", &recordedMetadata, (bp::arg("name")), "The grid's metadata as stored, as a dict. Reads nothing.")
	    .def("bound", &bound, "The world-space bound from the recorded index boxes, a pair of 3-tuples, or None when empty.")
	    .def("fileName", &fileName)
	    .def("unmodifiedFromFile", &unmodifiedFromFile);
	registerPreview();
}
