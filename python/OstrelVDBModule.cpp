// The Python module OstrelVDB: the volume object, its grids handed to and from pyopenvdb, and the
// ".vdb" scene format, registered as the plug-in loads with this module.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/python.hpp>
#include <boost/python/stl_iterator.hpp>

#include "OstrelVDB/FileClosedError.h"
#include "OstrelVDB/FileOpenError.h"
#include "OstrelVDB/VDBObject.h"

#include "GridArrays.h"
#include "GridHandoff.h"
#include "InspectBinding.h"
#include "PreviewBinding.h"
#include "SequenceBinding.h"
#include "PythonSupport.h"

namespace bp = boost::python;
using namespace OstrelPython;
using namespace OstrelVDBPython;
using OstrelVDB::VDBObject;
using OstrelVDB::VDBObjectPtr;

namespace
{

#ifdef OSTRELVDB_PYTHON_EXECUTABLE
const std::string g_builtFor = OSTRELVDB_PYTHON_EXECUTABLE " (Python " PY_VERSION ")";
#else
const std::string g_builtFor = "Python " PY_VERSION;
#endif

/// The holder of an object made in Python from a file. An object that never exchanged a grid
/// with Python owns nothing of Python's, so letting go of it (closing and unmapping the file,
/// which costs as much as opening it) runs without the GIL, and other threads go on meanwhile.
class ObjectHolder
{
  public:
	using element_type = VDBObject;

	explicit ObjectHolder(VDBObjectPtr object) : m_object(std::move(object)) {}
	ObjectHolder(ObjectHolder &&other) noexcept : m_object(std::move(other.m_object)), m_exchangedGrids(other.m_exchangedGrids) {}
	ObjectHolder(const ObjectHolder &) = default;
	ObjectHolder &operator=(const ObjectHolder &) = delete;
	~ObjectHolder()
	{
		if (m_object && !m_exchangedGrids)
		{
			ReleasedGil released;
			m_object.reset();
		}
	}

	VDBObject *get() const { return m_object.get(); }
	VDBObject &operator*() const { return *m_object; }
	VDBObject *operator->() const { return m_object.get(); }
	/// A grid went to or came from Python: it may own Python objects (pyopenvdb keeps a Python
	/// transform alive from the grid's), which must be let go of with the GIL held.
	void exchangedGrids() { m_exchangedGrids = true; }

  private:
	VDBObjectPtr m_object;
	bool m_exchangedGrids = false;
};

VDBObject *get_pointer(const ObjectHolder &holder)
{
	return holder.get();
}

void markExchangedGrids(const bp::object &self)
{
	bp::extract<ObjectHolder &> holder(self);
	if (holder.check())
	{
		holder().exchangedGrids();
	}
}

ObjectHolder construct(const bp::object &path)
{
	const std::string fileName = fileSystemPath(path);
	return ObjectHolder(withoutGil(Access::Read, [&] { return VDBObjectPtr(new VDBObject(fileName)); }));
}

std::vector<std::string> sortedNames(const VDBObject &object)
{
	std::vector<std::string> names = locked(Access::Read, [&] { return object.gridNames(); });
	std::sort(names.begin(), names.end());
	return names;
}

bp::list gridNames(const VDBObject &object)
{
	bp::list result;
	for (const std::string &name : sortedNames(object))
	{
		result.append(name);
	}
	return result;
}

// Below this many grids the bound is computed with the GIL held.
const size_t g_gridsBoundWithGil = 64;

// Python holders of an object's grids
//
// The wrapper of an object remembers, in its __dict__, weak references to the pyopenvdb grids it
// handed out (findGrid) and took in (insertGrid), by name. A grid handed out and still held is
// handed out again, so that every handle edits the object's grid; and while any such grid is
// still the object's, reads of the object keep the GIL (see reading()).

const char *const g_handedOut = "_OstrelVDB_handedOut";
const char *const g_insertedGrids = "_OstrelVDB_inserted";

bp::dict holderTable(const bp::object &self, const char *key)
{
	bp::dict attributes = bp::extract<bp::dict>(self.attr("__dict__"));
	if (!attributes.has_key(key))
	{
		attributes[key] = bp::dict();
	}
	return bp::extract<bp::dict>(attributes[key]);
}

void rememberHolder(const bp::object &self, const char *key, const std::string &name, const bp::object &grid)
{
	markExchangedGrids(self);
	holderTable(self, key)[name] = bp::object(bp::handle<>(PyWeakref_NewRef(grid.ptr(), nullptr)));
}

/// The pyopenvdb grid remembered under the name, if Python still holds it and it is still the
/// object's grid of that name; None otherwise, and the entry is dropped.
bp::object currentHolder(const bp::object &self, const VDBObject &object, const char *key, const std::string &name)
{
	bp::dict table = holderTable(self, key);
	if (!table.has_key(name))
	{
		return bp::object();
	}
	const bp::object grid(bp::handle<>(bp::borrowed(PyWeakref_GetObject(bp::object(table[name]).ptr()))));
	if (!grid.is_none())
	{
		// By pointer, not by owner count: pyopenvdb's accessors own their grid too.
		const openvdb::GridBase *held = gridFromPython(grid).get();
		if (locked(Access::Read, [&] { return object.descriptor(name).get() == held; }))
		{
			return grid;
		}
	}
	bp::api::delitem(table, bp::str(name));
	return bp::object();
}

/// The names of the object's grids that Python holds, handed out or inserted.
std::vector<std::string> namesHeldByPython(const bp::object &self, const VDBObject &object)
{
	std::vector<std::string> result;
	for (const char *key : {g_handedOut, g_insertedGrids})
	{
		const bp::list names = holderTable(self, key).keys();
		for (bp::ssize_t i = 0; i < bp::len(names); ++i)
		{
			const std::string name = bp::extract<std::string>(names[i]);
			if (!currentHolder(self, object, key, name).is_none())
			{
				result.push_back(name);
			}
		}
	}
	return result;
}

bool holdsGridsHeldByPython(PyObject *self)
{
	const bp::object wrapper(bp::handle<>(bp::borrowed(self)));
	bp::extract<const VDBObject &> object(wrapper);
	return object.check() && !namesHeldByPython(wrapper, object()).empty();
}

/// Reads the grid from the file if it is still to be read: the long part of handing it out, done
/// without the GIL as a const read, which drops no owner of any grid.
void readWithoutGil(const VDBObject &object, const std::string &name)
{
	withoutGil(Access::Read, [&] { object.findGrid(name); });
}

bp::object findGrid(const bp::object &self, const std::string &name)
{
	VDBObject &object = bp::extract<VDBObject &>(self);
	// Handed out before and still held: the same grid. A copy of the object made meanwhile has
	// its own (see copy()).
	const bp::object held = currentHolder(self, object, g_handedOut, name);
	if (!held.is_none())
	{
		return held;
	}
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
	bp::object grid = gridToPython(*checked,
	                               [&]
	                               {
		                               readWithoutGil(object, name);
		                               return locked(Access::Edit, [&] { return object.findGrid(name); });
	                               });
	if (!grid.is_none())
	{
		rememberHolder(self, g_handedOut, name, grid);
	}
	return grid;
}

/// A world-space box given as ((xmin, ymin, zmin), (xmax, ymax, zmax)), pyopenvdb's form.
openvdb::BBoxd worldBoxFromPython(const bp::object &box)
{
	std::vector<openvdb::Vec3d> corners;
	if (bp::len(box) == 2)
	{
		for (int c = 0; c < 2; ++c)
		{
			bp::stl_input_iterator<double> it(box[c]), end;
			const std::vector<double> xyz(it, end);
			if (xyz.size() == 3)
			{
				corners.emplace_back(xyz[0], xyz[1], xyz[2]);
			}
		}
	}
	if (corners.size() != 2)
	{
		OstrelPython::raise(PyExc_ValueError, "box must be ((xmin, ymin, zmin), (xmax, ymax, zmax))");
	}
	return openvdb::BBoxd(corners[0], corners[1]);
}

bp::object readGrid(const bp::object &self, const std::string &name, const bp::object &box)
{
	const VDBObject &object = bp::extract<const VDBObject &>(self);
	const openvdb::BBoxd worldBox = worldBoxFromPython(box);
	const openvdb::GridBase::ConstPtr descriptor = locked(Access::Read, [&] { return object.descriptor(name); });
	if (!descriptor)
	{
		PyErr_SetObject(PyExc_KeyError, bp::str(name).ptr());
		throw bp::error_already_set();
	}
	const openvdb::GridBase::ConstPtr checked = descriptor->copyGridWithNewTree();
	// A new grid of its own: nobody else holds it, so it is no grid of the object's to remember.
	return gridToPython(*checked,
	                    [&] { return reading(holdsGridsHeldByPython(self.ptr()), [&] { return object.readGrid(name, worldBox); }); });
}

bool hasGrid(const VDBObject &object, const std::string &name)
{
	return locked(Access::Read, [&] { return bool(object.descriptor(name)); });
}

[[noreturn]] void raiseKeyError(const std::string &name)
{
	PyErr_SetObject(PyExc_KeyError, bp::str(name).ptr());
	throw bp::error_already_set();
}

/// As a dict's: a key that is no str is absent.
bool isGridKey(const VDBObject &object, const bp::object &key)
{
	return PyUnicode_Check(key.ptr()) && hasGrid(object, stringArgument(key, "key"));
}

[[noreturn]] void raiseKeyError(const bp::object &key)
{
	PyErr_SetObject(PyExc_KeyError, key.ptr());
	throw bp::error_already_set();
}

bp::object getItem(const bp::object &self, const bp::object &key)
{
	if (!isGridKey(bp::extract<const VDBObject &>(self), key))
	{
		raiseKeyError(key);
	}
	return findGrid(self, stringArgument(key, "key"));
}

bp::object get(const bp::object &self, const bp::object &key, const bp::object &fallback)
{
	if (!isGridKey(bp::extract<const VDBObject &>(self), key))
	{
		return fallback;
	}
	return findGrid(self, stringArgument(key, "key"));
}

bool contains(const VDBObject &object, const bp::object &name)
{
	bp::extract<std::string> text(name);
	return text.check() && hasGrid(object, text());
}

size_t length(const VDBObject &object)
{
	return locked(Access::Read, [&] { return object.gridNames().size(); });
}

bp::object iterate(const VDBObject &object)
{
	return bp::object(bp::handle<>(PyObject_GetIter(gridNames(object).ptr())));
}

void insertGrid(const bp::object &self, const bp::object &grid)
{
	VDBObject &object = bp::extract<VDBObject &>(self);
	openvdb::GridBase::Ptr shared = gridFromPython(grid);
	const std::string name = shared->getName();
	locked(Access::Edit, [&] { object.insertGrid(std::move(shared)); });
	rememberHolder(self, g_insertedGrids, name, grid);
}

void removeGrid(VDBObject &object, const std::string &name)
{
	locked(Access::Edit, [&] { object.removeGrid(name); });
}

void deleteItem(VDBObject &object, const bp::object &key)
{
	if (!isGridKey(object, key))
	{
		raiseKeyError(key);
	}
	removeGrid(object, stringArgument(key, "key"));
}

Ostrel::CompoundObjectPtr metadata(const bp::object &self, const std::string &name)
{
	VDBObject &object = bp::extract<VDBObject &>(self);
	if (!hasGrid(object, name))
	{
		raiseKeyError(name);
	}
	// Unchanged, the recorded metadata are what metadata() gives, and nothing is read.
	const Ostrel::CompoundObjectPtr recorded =
	    locked(Access::Read, [&] { return object.unmodifiedFromFile() ? object.recordedMetadata(name) : nullptr; });
	if (recorded)
	{
		return recorded;
	}
	// A grid Python holds gets its statistics where it is, with the GIL held: handing it out
	// again through the C++ call would copy it, and detach the Python holder.
	const bp::object held = currentHolder(self, object, g_handedOut, name);
	if (!held.is_none())
	{
		const openvdb::GridBase::Ptr grid = gridFromPython(held);
		locked(Access::Edit, [&] { grid->addStatsMetadata(); });
		return locked(Access::Read, [&] { return object.recordedMetadata(name); });
	}
	// VDBObject::metadata() in three steps, so that reading and the statistics run without the
	// GIL while the edit that may copy the grid (and drop an owner) keeps it.
	readWithoutGil(object, name);
	const openvdb::GridBase::Ptr grid = locked(Access::Edit, [&] { return object.findGrid(name); });
	if (!grid)
	{
		return new Ostrel::CompoundObject;
	}
	const bool keepGil = holdsGridsHeldByPython(self.ptr());
	keepGil ? locked(Access::Edit, [&] { grid->addStatsMetadata(); }) : withoutGil(Access::Edit, [&] { grid->addStatsMetadata(); });
	return locked(Access::Read, [&] { return object.recordedMetadata(name); });
}

Ostrel::CompoundObjectPtr recordedMetadata(const VDBObject &object, const std::string &name)
{
	if (!hasGrid(object, name))
	{
		raiseKeyError(name);
	}
	return locked(Access::Read, [&] { return object.recordedMetadata(name); });
}

/// What a grid's descriptor says, gathered under the lock and converted after it.
struct DescriptorInfo
{
	std::string name, gridType, valueType, gridClass, mapType;
	openvdb::Vec3d voxelSize;
	std::optional<openvdb::Mat4d> indexToWorld;
	std::optional<std::pair<openvdb::Vec3i, openvdb::Vec3i>> indexBox;
	std::optional<int64_t> activeVoxelCount, memBytes;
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
	info.memBytes = recorded<int64_t>(grid, openvdb::GridBase::META_FILE_MEM_BYTES);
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
	result["memBytes"] = info->memBytes ? bp::object(*info->memBytes) : bp::object();
	return result;
}

Imath::Box3f bound(const bp::object &self)
{
	const VDBObject &object = bp::extract<const VDBObject &>(self);
	// A bound takes a fraction of a microsecond a grid: for a few grids, handing the GIL to
	// another thread and waiting to get it back costs more than it lets the others do.
	const bool keepGil = length(object) <= g_gridsBoundWithGil || holdsGridsHeldByPython(self.ptr());
	return reading(keepGil, [&] { return object.bound(); });
}

std::string fileName(const VDBObject &object)
{
	return locked(Access::Read, [&] { return object.fileName(); });
}

bool unmodifiedFromFile(const VDBObject &object)
{
	return locked(Access::Read, [&] { return object.unmodifiedFromFile(); });
}

bp::object pythonFileName(const std::string &fileName)
{
	return bp::object(bp::handle<>(PyUnicode_DecodeFSDefaultAndSize(fileName.data(), bp::ssize_t(fileName.size()))));
}

bp::object repr(const bp::object &self)
{
	const VDBObject &object = bp::extract<const VDBObject &>(self);
	const std::string file = fileName(object);
	return bp::str("<OstrelVDB.VDBObject file=%r grids=%r unmodifiedFromFile=%r>") %
	       bp::make_tuple(file.empty() ? bp::object() : pythonFileName(file), gridNames(object), unmodifiedFromFile(object));
}

/// A copy whose grids are its own where Python holds the source's: edits through those handles
/// reach the source alone.
Ostrel::ObjectPtr copy(const bp::object &self)
{
	const VDBObject &object = bp::extract<const VDBObject &>(self);
	const std::vector<std::string> held = namesHeldByPython(self, object);
	const Ostrel::ObjectPtr result = reading(!held.empty(), [&] { return object.copy(); });
	VDBObject &copied = static_cast<VDBObject &>(*result);
	for (const std::string &name : held)
	{
		// With the GIL held: the grid is Python's, and the edit copies it.
		locked(Access::Edit, [&] { copied.findGrid(name); });
	}
	return result;
}

// Reading values through the const path: nothing is marked as changed, the grid is read from the
// file on first access, and the GIL is given up unless Python holds one of the object's grids.

/// The grid's value layout, checked on its descriptor without reading it.
/// @throw KeyError when absent, TypeError when its values cannot be read into an array.
ValueLayout readableLayout(const VDBObject &object, const std::string &name)
{
	const std::optional<std::pair<ValueLayout, std::string>> found =
	    locked(Access::Read,
	           [&]() -> std::optional<std::pair<ValueLayout, std::string>>
	           {
		           const openvdb::GridBase::ConstPtr descriptor = object.descriptor(name);
		           return descriptor ? std::optional(std::make_pair(valueLayout(*descriptor), descriptor->type())) : std::nullopt;
	           });
	if (!found)
	{
		raiseKeyError(name);
	}
	if (!found->first.dtype)
	{
		raise(PyExc_TypeError, "grid \"" + name + "\" is of type " + found->second + ", whose values cannot be read into an array");
	}
	return found->first;
}

/// A world box whose node-centred index box, under a linear transform, holds the index box.
openvdb::BBoxd worldBoxHolding(const openvdb::math::Transform &transform, const openvdb::CoordBBox &region)
{
	// Corners a little inside the neighbouring voxels, so that rounding cannot lose an edge.
	const openvdb::Vec3d lo = region.min().asVec3d() - openvdb::Vec3d(0.25), hi = region.max().asVec3d() + openvdb::Vec3d(0.5);
	openvdb::BBoxd world;
	for (int corner = 0; corner < 8; ++corner)
	{
		world.expand(transform.indexToWorld(
		    openvdb::Vec3d(corner & 1 ? hi.x() : lo.x(), corner & 2 ? hi.y() : lo.y(), corner & 4 ? hi.z() : lo.z())));
	}
	return world;
}

/// The grid to read the region's voxels from: for a grid still to be read under a linear
/// transform, only the nodes that meet the region, read clipped and kept by nobody; otherwise the
/// grid as the const path reads it.
openvdb::GridBase::ConstPtr gridForRegion(const VDBObject &object, const std::string &name, const openvdb::CoordBBox *region)
{
	if (region && !region->empty())
	{
		const openvdb::GridBase::ConstPtr descriptor = object.descriptor(name);
		// A descriptor's tree is empty; a grid in memory with an empty tree clips for nothing.
		if (descriptor && descriptor->baseTree().leafCount() == 0 && descriptor->baseTree().activeTileCount() == 0 &&
		    descriptor->constTransform().isLinear())
		{
			return object.readGrid(name, worldBoxHolding(descriptor->constTransform(), *region));
		}
	}
	return object.findGrid(name);
}

/// Runs the call on the grid as read through the const path, or for a region of a grid still to
/// be read, on that region read clipped (see gridForRegion()).
/// @throw KeyError when the grid went meanwhile.
template <typename Call>
decltype(auto) withReadGrid(const bp::object &self, const std::string &name, Call &&call, const openvdb::CoordBBox *region = nullptr)
{
	const VDBObject &object = bp::extract<const VDBObject &>(self);
	bool found = true;
	auto result = reading(holdsGridsHeldByPython(self.ptr()),
	                      [&]
	                      {
		                      const openvdb::GridBase::ConstPtr grid = gridForRegion(object, name, region);
		                      found = bool(grid);
		                      return found ? call(*grid) : decltype(call(*grid))();
	                      });
	if (!found)
	{
		raiseKeyError(name);
	}
	return result;
}

/// A new C-contiguous numpy array of the layout's dtype, with the vectors' trailing axis.
bp::object newArray(const ValueLayout &layout, bp::list shape)
{
	if (layout.components == 3)
	{
		shape.append(3);
	}
	return bp::import("numpy").attr("empty")(bp::tuple(shape), layout.dtype);
}

/// The memory of a C-contiguous array, valid while the array lives.
void *arrayData(const bp::object &array, bool writable = true)
{
	Py_buffer view;
	if (PyObject_GetBuffer(array.ptr(), &view, (writable ? PyBUF_WRITABLE : 0) | PyBUF_C_CONTIGUOUS) != 0)
	{
		throw bp::error_already_set();
	}
	void *data = view.buf;
	PyBuffer_Release(&view);
	return data;
}

openvdb::Coord coordFromPython(const bp::object &value, const char *what)
{
	bp::stl_input_iterator<int64_t> it(value), end;
	std::vector<int64_t> c(it, end);
	if (c.size() != 3)
	{
		raise(PyExc_ValueError, std::string(what) + " must have three integers");
	}
	for (int64_t v : c)
	{
		if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
		{
			raise(PyExc_ValueError, std::string(what) + " lies outside the 32-bit index space");
		}
	}
	return openvdb::Coord(int32_t(c[0]), int32_t(c[1]), int32_t(c[2]));
}

bp::object toArray(const bp::object &self, const std::string &name, const bp::object &ijk, const bp::object &shape)
{
	const ValueLayout layout = readableLayout(bp::extract<const VDBObject &>(self), name);
	openvdb::Coord origin, extent;
	if (ijk.is_none() || shape.is_none())
	{
		// The active voxels' box: where the values are.
		const openvdb::CoordBBox box =
		    withReadGrid(self, name, [](const openvdb::GridBase &grid) { return grid.evalActiveVoxelBoundingBox(); });
		origin = ijk.is_none() ? (box.empty() ? openvdb::Coord() : box.min()) : coordFromPython(ijk, "ijk");
		const openvdb::Coord last = box.empty() ? origin.offsetBy(-1) : box.max();
		extent = shape.is_none() ? openvdb::Coord(std::max(0, last.x() - origin.x() + 1), std::max(0, last.y() - origin.y() + 1),
		                                          std::max(0, last.z() - origin.z() + 1))
		                         : coordFromPython(shape, "shape");
	}
	else
	{
		origin = coordFromPython(ijk, "ijk");
		extent = coordFromPython(shape, "shape");
	}
	if (extent.x() < 0 || extent.y() < 0 || extent.z() < 0)
	{
		raise(PyExc_ValueError, "shape must not be negative");
	}
	bp::list dimensions;
	dimensions.append(extent.x());
	dimensions.append(extent.y());
	dimensions.append(extent.z());
	const bp::object array = newArray(layout, dimensions);
	void *const data = arrayData(array);
	const openvdb::CoordBBox region(origin, origin + extent - openvdb::Coord(1));
	withReadGrid(
	    self, name,
	    [&](const openvdb::GridBase &grid)
	    {
		    copyBox(grid, origin, extent, data);
		    return true;
	    },
	    &region);
	return array;
}

bp::object sample(const bp::object &self, const std::string &name, const bp::object &coords)
{
	const ValueLayout layout = readableLayout(bp::extract<const VDBObject &>(self), name);
	const bp::object numpy = bp::import("numpy");
	const bp::object indices = numpy.attr("ascontiguousarray")(coords, "int64");
	const bp::object shape = indices.attr("shape");
	if (bp::len(shape) != 2 || bp::extract<int>(shape[1])() != 3)
	{
		raise(PyExc_ValueError, "coords must be an N x 3 array of integers");
	}
	if (bp::len(indices) > 0 && (bp::extract<int64_t>(indices.attr("min")())() < std::numeric_limits<int32_t>::min() ||
	                             bp::extract<int64_t>(indices.attr("max")())() > std::numeric_limits<int32_t>::max()))
	{
		raise(PyExc_ValueError, "coords lie outside the 32-bit index space");
	}
	const size_t count = bp::len(indices);
	bp::list dimensions;
	dimensions.append(count);
	const bp::object values = newArray(layout, dimensions);
	const int64_t *const input = static_cast<const int64_t *>(arrayData(indices, false));
	void *const output = arrayData(values);
	// The box of the coordinates: the nodes a clipped read of a grid still to be read covers.
	openvdb::CoordBBox region;
	for (size_t i = 0; i < count; ++i)
	{
		region.expand(openvdb::Coord(int32_t(input[3 * i]), int32_t(input[3 * i + 1]), int32_t(input[3 * i + 2])));
	}
	withReadGrid(
	    self, name,
	    [&](const openvdb::GridBase &grid)
	    {
		    copyVoxels(grid, input, count, output);
		    return true;
	    },
	    &region);
	return values;
}

bp::object fromList(const bp::object &value)
{
	return PyList_Check(value.ptr()) ? bp::object(bp::tuple(value)) : value;
}

bp::object evalMinMax(const bp::object &self, const std::string &name)
{
	const ValueLayout layout = readableLayout(bp::extract<const VDBObject &>(self), name);
	bp::list dimensions;
	dimensions.append(2);
	const bp::object extrema = newArray(layout, dimensions);
	void *const data = arrayData(extrema);
	if (!withReadGrid(self, name, [&](const openvdb::GridBase &grid) { return copyMinMax(grid, data); }))
	{
		return bp::object();
	}
	const bp::list values(extrema.attr("tolist")());
	return bp::make_tuple(fromList(values[0]), fromList(values[1]));
}

bp::object activeVoxelBoundingBox(const bp::object &self, const std::string &name)
{
	if (!hasGrid(bp::extract<const VDBObject &>(self), name))
	{
		raiseKeyError(name);
	}
	const openvdb::CoordBBox box =
	    withReadGrid(self, name, [](const openvdb::GridBase &grid) { return grid.evalActiveVoxelBoundingBox(); });
	if (box.empty())
	{
		return bp::object();
	}
	return bp::make_tuple(vector(box.min()), vector(box.max()));
}

// Errors

/// A file that cannot be opened becomes the OSError subclass Python picks from its errno, with
/// errno, strerror and filename set as open() sets them; the library's message is a note.
void translateFileOpenError(const OstrelVDB::FileOpenError &e)
{
	const bp::object error(bp::handle<>(
	    PyObject_CallFunction(PyExc_OSError, "isO", e.errorNumber(), std::strerror(e.errorNumber()), pythonFileName(e.fileName()).ptr())));
	if (PyObject_HasAttrString(error.ptr(), "add_note"))
	{
		error.attr("add_note")(e.what());
	}
	PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
}

/// A grid still to be read after close() is a ValueError: the call is what no longer fits.
void translateFileClosedError(const OstrelVDB::FileClosedError &e)
{
	PyErr_SetString(PyExc_ValueError, e.what());
}

void closeObject(VDBObject &object)
{
	// Letting go of the file closes it when nothing else holds it: no Python object is let go of.
	withoutGil(Access::Edit, [&] { object.close(); });
}

bool isClosed(const VDBObject &object)
{
	return locked(Access::Read, [&] { return object.closed(); });
}

/// pyopenvdb, whose grid classes the module hands out and takes in.
/// @throw ImportError naming the interpreter and the one the module was built for.
void importPyopenvdb()
{
	try
	{
		bp::import("pyopenvdb");
	}
	catch (const bp::error_already_set &)
	{
		PyObject *type, *value, *traceback;
		PyErr_Fetch(&type, &value, &traceback);
		PyErr_NormalizeException(&type, &value, &traceback);
		const bp::object cause(bp::handle<>(bp::allow_null(value)));
		Py_XDECREF(type);
		Py_XDECREF(traceback);
		const std::string reason = cause.is_none() ? std::string("unknown error") : std::string(bp::extract<std::string>(bp::str(cause)));
		const std::string executable = bp::extract<std::string>(bp::str(bp::import("sys").attr("executable")));
		PyErr_SetString(PyExc_ImportError,
		                ("OstrelVDB needs pyopenvdb, which " + executable + " cannot import (" + reason + "); OstrelVDB was built for " +
		                 g_builtFor + ": run it with that interpreter, or make pyopenvdb importable")
		                    .c_str());
		throw bp::error_already_set();
	}
}

const char *const g_moduleDoc = R"(OstrelVDB: OpenVDB volumes as framework objects, shared with pyopenvdb.

Importing it loads the OstrelVDB plug-in, so SceneInterface.create opens ".vdb" files, and imports
pyopenvdb, whose grid classes findGrid() returns and insertGrid() takes.

Inspecting costs no read: gridNames(), descriptor(name) (value type, transform, voxel size and
the index box and active voxel count the file recorded), recordedMetadata(name), bound() and
hash() of an unchanged object read no voxels.

Reading values without editing: toArray(name), sample(name, coords), evalMinMax(name) and
activeVoxelBoundingBox(name) work for every grid type and read the grid through the const path,
so the object stays unchanged and its hash stays.

Handing a grid to pyopenvdb counts as editing: Python cannot be kept from changing a grid it
holds, so findGrid() (and obj[name], obj.get(name)) hands out the grid as the C++ call for editing
does. A grid handed out and still held is handed out again, the same Python object, so all
handles edit the object's grid. Otherwise the grid is copied first when anybody else holds it (a
copy of the object, the scene, the Python holder of an inserted grid), and the object
no longer counts as unmodified from its file, so metadata() recomputes statistics and hash()
serialises the grid. The first findGrid() of a grid reads it with all of its voxels. While a grid
from findGrid() or given to insertGrid() is still held, hash() serialises it again at every call,
so the hash always follows your edits; once you let go, its hash is kept again. copy() is a
snapshot: a grid you still hold is copied into the new object, so your later edits reach only the
object it came from.

Hashes are cache keys. An unchanged object hashes its file name as given, so a file rewritten under
the same name hashes as before; fileUuid() (new at every write, kept by a byte copy) tells a
rewrite. A changed object hashes its grids in the table's order, so two equal objects can hash
differently (a cache miss, never a false hit). A grid not read yet hashes its descriptor with the
file's name and identifier, and that hash stays cached once the grid is read.
)";

} // namespace

// Not BOOST_PYTHON_MODULE: a missing pyopenvdb must fail the import with its ImportError.
OSTREL_PYTHON_MODULE(_OstrelVDB)
{
	// The user text alone, whose first line is the call's Python signature: Boost.Python's own
	// signatures name C++ types and unnamed arguments.
	const bp::docstring_options docstrings(true, false, false);
	bp::scope().attr("__doc__") = g_moduleDoc;
	// The base class Object and the framework's value converters, then pyopenvdb's grid classes.
	bp::import("Ostrel");
	importPyopenvdb();
	// After pyopenvdb's, so that ours are tried first; the narrowest last.
	registerExceptionTranslators();
	bp::register_exception_translator<OstrelVDB::FileOpenError>(&translateFileOpenError);
	bp::register_exception_translator<OstrelVDB::FileClosedError>(&translateFileClosedError);
	setHeldStateCheck(&holdsGridsHeldByPython);

	const bp::arg self("self"), name("name");
	bp::class_<VDBObject, VDBObjectPtr, bp::bases<Ostrel::Object>, boost::noncopyable>(
	    "VDBObject",
	    "VDBObject(fileName=None)\n\nThe named OpenVDB grids of a file, read lazily, hashed and copied on write. A container of "
	    "grids by name, a collections.abc.Mapping: len(obj), name in obj, iteration over the names, obj[name], "
	    "obj.get(name), keys(), values(), items(), and del obj[name]. close() or `with VDBObject(path) as obj:` ends its use "
	    "of the file.",
	    bp::init<>("__init__(self)\n\nAn object without grids."))
	    .def("__init__", bp::make_constructor(&construct, bp::default_call_policies(), (bp::arg("fileName"))),
	         "__init__(self, fileName)\n\nOpens the file (a str, bytes or os.PathLike) and reads every grid's descriptor; no "
	         "voxels are read. FileNotFoundError, PermissionError or IsADirectoryError (with errno and filename) for a file "
	         "that cannot be opened, OSError for a damaged one.")
	    .def("gridNames", &gridNames, (self), "gridNames(self) -> list[str]\n\nThe grids' names, sorted.")
	    .def("__len__", &length, (self), "__len__(self) -> int\n\nThe number of grids.")
	    .def("__contains__", &contains, (self, name), "__contains__(self, name) -> bool\n\nWhether a grid of that name is held.")
	    .def("__iter__", &iterate, (self), "__iter__(self) -> Iterator[str]\n\nThe grids' names, sorted.")
	    .def("__getitem__", &getItem, (self, name),
	         "__getitem__(self, name) -> pyopenvdb grid\n\nThe grid, as findGrid() gives it. KeyError when absent.")
	    .def("__delitem__", &deleteItem, (self, name), "__delitem__(self, name)\n\nRemoves the grid. KeyError when absent.")
	    .def("__repr__", &repr, (self),
	         "__repr__(self) -> str\n\nThe file's name, the grids' names and whether they are as the file holds them.")
	    .def("get", &get, (self, name, bp::arg("default") = bp::object()),
	         "get(self, name, default=None)\n\nThe grid, as findGrid() gives it, or default when absent.")
	    .def("findGrid", OSTREL_PYTHON_BY_NAME(findGrid), (self, name),
	         "findGrid(self, name) -> pyopenvdb grid or None\n\nThe grid as a pyopenvdb grid holding the object's own grid, or "
	         "None when absent. Counts as an edit: the grid is copied first when anybody else shares it, and the object is "
	         "marked changed. A grid handed out before and still held is handed out again, the same object, so every handle "
	         "edits the object's grid. TypeError for a grid type pyopenvdb does not wrap (see toArray()).")
	    .def("readGrid", &readGrid, (self, name, bp::arg("box")),
	         "readGrid(self, name, box) -> pyopenvdb grid\n\nA new grid of that name clipped to the world-space box "
	         "((xmin, ymin, zmin), (xmax, ymax, zmax)), as OpenVDB's clipped read of the file gives it: voxels outside made "
	         "background and inactive, a box that is not sorted clipping nothing. A grid still to be read reads only the nodes that meet "
	         "the box, and stays to be read; "
	         "the object does not change. KeyError when absent, TypeError for a grid type pyopenvdb does not wrap.")
	    .def("insertGrid", &insertGrid, (self, bp::arg("grid")),
	         "insertGrid(self, grid)\n\nStores a pyopenvdb grid under its name, shared, not copied.")
	    .def("removeGrid", OSTREL_PYTHON_BY_NAME(removeGrid), (self, name),
	         "removeGrid(self, name)\n\nRemoves the grid; does nothing when absent.")
	    .def("copy", &copy, (self),
	         "copy(self) -> VDBObject\n\nA copy sharing the grids and the open file; the grids Python holds are copied, so "
	         "that edits through their handles reach this object alone.")
	    .def("descriptor", OSTREL_PYTHON_BY_NAME(descriptor), (self, name),
	         "descriptor(self, name) -> dict or None\n\nWhat the grid's descriptor says (name, gridType, valueType, gridClass, "
	         "voxelSize, mapType, indexToWorld, and the recorded indexBox, activeVoxelCount and memBytes, None when not "
	         "recorded), or None when absent. Reads nothing.")
	    .def("metadata", OSTREL_PYTHON_BY_NAME(metadata), (self, name),
	         "metadata(self, name) -> dict\n\nThe grid's metadata; on a changed object its statistics are recomputed first, "
	         "on the grid a handle holds if there is one. KeyError when absent.")
	    .def("recordedMetadata", OSTREL_PYTHON_BY_NAME(recordedMetadata), (self, name),
	         "recordedMetadata(self, name) -> dict\n\nThe grid's metadata as stored. Reads nothing. KeyError when absent.")
	    .def("toArray", OSTREL_PYTHON_BY_NAME(toArray), (self, name, bp::arg("ijk") = bp::object(), bp::arg("shape") = bp::object()),
	         "toArray(self, name, ijk=None, shape=None) -> numpy.ndarray\n\nThe values of the voxels ijk + (x, y, z) below "
	         "shape, indexed [x, y, z] (vectors on a trailing axis of 3), of the grid's value type (bool, int32, int64, "
	         "float32, float64): each voxel's stored value, active or not, as getValue() and pyopenvdb's copyToArray() give it "
	         "(the background where the tree stores nothing; for a mask grid, whether the voxel is active). ijk and shape "
	         "default to the active voxels' box. "
	         "Reads the grid on first access without marking anything changed: the hash and unmodifiedFromFile() stay. "
	         "KeyError when absent, TypeError for a points grid.")
	    .def("sample", OSTREL_PYTHON_BY_NAME(sample), (self, name, bp::arg("coords")),
	         "sample(self, name, coords) -> numpy.ndarray\n\nThe stored values, active or not, at an N x 3 array of "
	         "integer voxel coordinates, as toArray() reads them.")
	    .def("evalMinMax", OSTREL_PYTHON_BY_NAME(evalMinMax), (self, name),
	         "evalMinMax(self, name) -> (min, max) or None\n\nThe smallest and largest active value as OpenVDB's "
	         "tools::minMax orders them; None without active values. Read as toArray() reads.")
	    .def("activeVoxelBoundingBox", OSTREL_PYTHON_BY_NAME(activeVoxelBoundingBox), (self, name),
	         "activeVoxelBoundingBox(self, name) -> ((i, j, k), (i, j, k)) or None\n\nThe index box of the active voxels, "
	         "inclusive; None when there are none. Read as toArray() reads, for every grid type.")
	    .def("bound", &bound, (self),
	         "bound(self)\n\nThe world-space bound, a pair of 3-tuples, or None when empty: each grid's recorded index box, "
	         "or for a grid in memory that records none its active voxels' box. LookupError for a grid still to be read "
	         "that records none.")
	    .def("close", &closeObject, (self),
	         "close(self)\n\nEnds this object's use of its file; the file is closed once no copy or scene holds it. Grids "
	         "read or inserted stay usable; reading a grid still to be read raises ValueError. Names, descriptor(), "
	         "recordedMetadata(), hash(), ==, bound(), fileName() and copy() go on as before. Also at the end of "
	         "`with VDBObject(path) as obj:`. Closing again does nothing.")
	    .add_property("closed", &isClosed, "Whether close() was called on this object or the one it was copied from.")
	    .def("fileName", &fileName, (self), "fileName(self) -> str\n\nThe file's name, or \"\" for an object not from a file.")
	    .def("unmodifiedFromFile", &unmodifiedFromFile, (self),
	         "unmodifiedFromFile(self) -> bool\n\nWhether the grids are exactly what the file holds.")
	    .def(
	        "fileUuid", +[](const VDBObject &object) { return locked(Access::Read, [&] { return object.fileUuid(); }); }, (self),
	        "fileUuid(self) -> str\n\nThe unique identifier in the file's header as opened, new at every write, or '' without "
	        "a file. Reads nothing.")
	    .def(
	        "fileMetadata", +[](const VDBObject &object) { return locked(Access::Read, [&] { return object.fileMetadata(); }); }, (self),
	        "fileMetadata(self) -> dict\n\nThe file-level metadata as a dict (converted as a grid's), empty without a "
	        "file. Reads nothing.");
	registerPreview();
	registerInspect();
	registerSequence();
	showMethodsAsMethods(bp::scope().attr("VDBObject"));
	showMethodsAsMethods(bp::scope().attr("Sequence"));
}
