// OstrelVDB.Sequence: a frame sequence's index as Python data, each frame's VDBObject on demand.
#include "SequenceBinding.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/python.hpp>

#include "OstrelVDB/VDBSequence.h"

#include "PythonSupport.h"

namespace bp = boost::python;
using namespace OstrelPython;
using OstrelVDB::VDBObjectPtr;
using OstrelVDB::VDBSequence;

namespace
{

using SequencePtr = std::shared_ptr<VDBSequence>;

// The index is built once, without the GIL: listing the folder and scanning every frame.
SequencePtr construct(const bp::object &path)
{
	const std::string pattern = fileSystemPath(path);
	return withoutGil(Access::Read, [&] { return std::make_shared<VDBSequence>(pattern); });
}

template <typename V> bp::tuple triple(const V &v)
{
	return bp::make_tuple(v[0], v[1], v[2]);
}

bp::object box(const Imath::Box3f &b)
{
	if (b.isEmpty())
	{
		return bp::object();
	}
	return bp::make_tuple(triple(b.min), triple(b.max));
}

bp::list frameList(const std::vector<int> &frames)
{
	bp::list result;
	for (const int frame : frames)
	{
		result.append(frame);
	}
	return result;
}

size_t length(const VDBSequence &sequence)
{
	return locked(Access::Read, [&] { return sequence.size(); });
}

bool contains(const VDBSequence &sequence, const bp::object &frame)
{
	bp::extract<int> number(frame);
	return number.check() && locked(Access::Read, [&] { return sequence.frame(number()) != nullptr; });
}

bp::object iterate(const VDBSequence &sequence)
{
	return frameList(locked(Access::Read, [&] { return sequence.frames(); })).attr("__iter__")();
}

bp::list frames(const VDBSequence &sequence)
{
	return frameList(locked(Access::Read, [&] { return sequence.frames(); }));
}

bp::list missing(const VDBSequence &sequence)
{
	return frameList(locked(Access::Read, [&] { return sequence.missingFrames(); }));
}

bp::dict failed(const VDBSequence &sequence)
{
	bp::dict result;
	for (const auto &[frame, error] : locked(Access::Read, [&] { return sequence.failedFrames(); }))
	{
		result[frame] = error;
	}
	return result;
}

// The frame's object, opened now; KeyError for a frame the index does not hold.
VDBObjectPtr getItem(const VDBSequence &sequence, const bp::object &frame)
{
	bp::extract<int> number(frame);
	if (!number.check() || !locked(Access::Read, [&] { return sequence.frame(number()) != nullptr; }))
	{
		PyErr_SetObject(PyExc_KeyError, frame.ptr());
		bp::throw_error_already_set();
	}
	return withoutGil(Access::Read, [&] { return sequence.object(number()); });
}

bp::object bound(const VDBSequence &sequence)
{
	return box(locked(Access::Read, [&] { return sequence.bound(); }));
}

void refresh(VDBSequence &sequence)
{
	withoutGil(Access::Edit, [&] { sequence.refresh(); });
}

// The index's dicts are built with Python's own calls: a few thousand frames of a dozen values
// each, where Boost.Python's conversions per value would cost more than the index itself.
using Owned = bp::handle<>;

// Takes a new reference; a null one raises the Python error that made it.
Owned owned(PyObject *object)
{
	return Owned(object);
}

void setItem(PyObject *dict, PyObject *key, const Owned &value)
{
	if (PyDict_SetItem(dict, key, value.get()) != 0)
	{
		bp::throw_error_already_set();
	}
}

Owned none()
{
	return Owned(bp::borrowed(Py_None));
}

// A file's name as os.fsdecode() gives it, so that any name the folder holds can be shown.
Owned fileNameText(const std::string &name)
{
	return owned(PyUnicode_DecodeFSDefaultAndSize(name.data(), Py_ssize_t(name.size())));
}

Owned text(const std::string &value)
{
	return owned(PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), "replace"));
}

// A tuple of the values, each made by make; Py_BuildValue would parse its format at every call.
template <typename T, typename Make> Owned tupleOf(const T *values, size_t count, Make make)
{
	const Owned result = owned(PyTuple_New(Py_ssize_t(count)));
	for (size_t i = 0; i < count; ++i)
	{
		// PyTuple_SET_ITEM takes the reference over.
		PyTuple_SET_ITEM(result.get(), Py_ssize_t(i), owned(make(values[i])).release());
	}
	return result;
}

Owned floats(const double *values)
{
	return tupleOf(values, 3, [](double value) { return PyFloat_FromDouble(value); });
}

Owned ints(const int *values)
{
	return tupleOf(values, 3, [](int value) { return PyLong_FromLong(value); });
}

Owned pair(const Owned &first, const Owned &second)
{
	const Owned result = owned(PyTuple_New(2));
	PyTuple_SET_ITEM(result.get(), 0, Owned(first).release());
	PyTuple_SET_ITEM(result.get(), 1, Owned(second).release());
	return result;
}

Owned boxValue(const Imath::Box3f &b)
{
	if (b.isEmpty())
	{
		return none();
	}
	const double min[3] = {b.min.x, b.min.y, b.min.z}, max[3] = {b.max.x, b.max.y, b.max.z};
	return pair(floats(min), floats(max));
}

// The keys, made once and kept for the process, as Python keeps interned names.
struct IndexKeys
{
	PyObject *file = PyUnicode_InternFromString("file");
	PyObject *error = PyUnicode_InternFromString("error");
	PyObject *uuid = PyUnicode_InternFromString("uuid");
	PyObject *size = PyUnicode_InternFromString("size");
	PyObject *mtimeNs = PyUnicode_InternFromString("mtimeNs");
	PyObject *bound = PyUnicode_InternFromString("bound");
	PyObject *grids = PyUnicode_InternFromString("grids");
	PyObject *name = PyUnicode_InternFromString("name");
	PyObject *gridType = PyUnicode_InternFromString("gridType");
	PyObject *gridClass = PyUnicode_InternFromString("gridClass");
	PyObject *voxelSize = PyUnicode_InternFromString("voxelSize");
	PyObject *indexBox = PyUnicode_InternFromString("indexBox");
	PyObject *activeVoxelCount = PyUnicode_InternFromString("activeVoxelCount");
};

const IndexKeys &indexKeys()
{
	// Made under the GIL, by the first call.
	static const IndexKeys keys;
	return keys;
}

// The values that repeat from frame to frame (grid names, types, classes, voxel sizes), made once
// a call and shared by the frames: strings and tuples cannot be changed, so no frame can tell.
class RepeatedValues
{
  public:
	Owned text(const std::string &value)
	{
		auto found = m_texts.find(value);
		if (found == m_texts.end())
		{
			found = m_texts.emplace(value, ::text(value)).first;
		}
		return found->second;
	}

	Owned voxelSize(const openvdb::Vec3d &size)
	{
		// By the bits: a NaN is then one key like any other.
		std::array<uint64_t, 3> key;
		std::memcpy(key.data(), size.asPointer(), sizeof(key));
		auto found = m_voxelSizes.find(key);
		if (found == m_voxelSizes.end())
		{
			found = m_voxelSizes.emplace(key, floats(size.asPointer())).first;
		}
		return found->second;
	}

  private:
	std::unordered_map<std::string, Owned> m_texts;
	std::map<std::array<uint64_t, 3>, Owned> m_voxelSizes;
};

Owned gridRecord(const VDBSequence::Grid &grid, const IndexKeys &keys, RepeatedValues &repeated)
{
	const Owned result = owned(PyDict_New());
	setItem(result.get(), keys.name, repeated.text(grid.name));
	setItem(result.get(), keys.gridType, repeated.text(grid.type));
	setItem(result.get(), keys.gridClass, grid.gridClass.empty() ? none() : repeated.text(grid.gridClass));
	setItem(result.get(), keys.voxelSize, repeated.voxelSize(grid.voxelSize));
	const openvdb::Vec3i &lo = grid.recordedBoxMin, &hi = grid.recordedBoxMax;
	// OpenVDB records an empty grid's box as min INT_MAX, max INT_MIN.
	const bool boxed = grid.hasRecordedBox && lo.x() <= hi.x() && lo.y() <= hi.y() && lo.z() <= hi.z();
	setItem(result.get(), keys.indexBox, boxed ? pair(ints(lo.asPointer()), ints(hi.asPointer())) : none());
	setItem(result.get(), keys.activeVoxelCount, grid.hasActiveVoxelCount ? owned(PyLong_FromLongLong(grid.activeVoxelCount)) : none());
	return result;
}

// The whole index as plain data, from what the index holds: nothing is read.
bp::object indexData(const VDBSequence &sequence)
{
	const IndexKeys &keys = indexKeys();
	RepeatedValues repeated;
	const Owned result = owned(PyDict_New());
	std::shared_lock<std::shared_mutex> lock(objectLock());
	for (const int number : sequence.frames())
	{
		const VDBSequence::Frame &frame = *sequence.frame(number);
		const Owned record = owned(PyDict_New());
		setItem(record.get(), keys.file, fileNameText(frame.fileName));
		if (!frame.error.empty())
		{
			setItem(record.get(), keys.error, text(frame.error));
		}
		else
		{
			setItem(record.get(), keys.error, none());
			setItem(record.get(), keys.uuid, text(frame.uuid));
			setItem(record.get(), keys.size, owned(PyLong_FromUnsignedLongLong(frame.size)));
			setItem(record.get(), keys.mtimeNs, owned(PyLong_FromLongLong(frame.modifiedNanoseconds)));
			setItem(record.get(), keys.bound, frame.hasBound ? boxValue(frame.bound) : none());
			const Owned grids = owned(PyList_New(Py_ssize_t(frame.grids.size())));
			for (size_t i = 0; i < frame.grids.size(); ++i)
			{
				// PyList_SET_ITEM takes the reference over.
				PyList_SET_ITEM(grids.get(), Py_ssize_t(i), gridRecord(frame.grids[i], keys, repeated).release());
			}
			setItem(record.get(), keys.grids, grids);
		}
		const Owned key = owned(PyLong_FromLong(number));
		if (PyDict_SetItem(result.get(), key.get(), record.get()) != 0)
		{
			bp::throw_error_already_set();
		}
	}
	return bp::object(result);
}

std::string repr(const VDBSequence &sequence)
{
	return locked(Access::Read,
	              [&]
	              {
		              std::string text = "OstrelVDB.Sequence('" + sequence.pattern() + "', " + std::to_string(sequence.size()) + " frames";
		              if (!sequence.empty())
		              {
			              text += " " + std::to_string(sequence.firstFrame()) + "-" + std::to_string(sequence.lastFrame());
		              }
		              return text + ")";
	              });
}

} // namespace

void OstrelVDBPython::registerSequence()
{
	const bp::arg self("self"), frame("frame");
	bp::class_<VDBSequence, SequencePtr, boost::noncopyable>(
	    "Sequence",
	    "Sequence(pattern_or_path)\n\nThe frames of a cache, one .vdb file per frame, indexed at once from their descriptors: "
	    "len(seq), iteration over the frame numbers, frame in seq, seq[frame] (that frame's VDBObject, opened then).",
	    bp::no_init)
	    .def("__init__", bp::make_constructor(&construct, bp::default_call_policies(), (bp::arg("pattern_or_path"))),
	         "__init__(self, pattern_or_path)\n\nLists the folder of a pattern with a frame placeholder (####, %04d, $F4, "
	         "$F), or of one frame's file name, and scans every frame's descriptors on C++ threads, without the GIL; each "
	         "file is closed again. A damaged frame is recorded in failed. ValueError for a name with no frame in it, "
	         "FileNotFoundError when the folder cannot be listed.")
	    .def("__len__", &length, (self), "__len__(self) -> int\n\nThe number of frames found.")
	    .def("__contains__", &contains, (self, frame), "__contains__(self, frame) -> bool\n\nWhether a file stands for the frame.")
	    .def("__iter__", &iterate, (self), "__iter__(self) -> Iterator[int]\n\nThe frame numbers, increasing.")
	    .def("__getitem__", &getItem, (self, frame),
	         "__getitem__(self, frame) -> VDBObject\n\nThe frame's VDBObject, opened now. KeyError for a frame not found, OSError for one "
	         "that cannot be read.")
	    .def("__repr__", &repr, (self), "__repr__(self) -> str\n\nThe pattern and the frame range.")
	    .add_property("frames", &frames, "Every frame found, read or not, increasing.")
	    .add_property("missing", &missing, "The frames between the first and the last that no file stands for.")
	    .add_property("failed", &failed, "The frames that could not be read, with their errors.")
	    .def("bound", &bound, (self),
	         "bound(self) -> tuple[tuple[float, float, float], tuple[float, float, float]] | None\n\nThe union of every read "
	         "frame's world bound, None when empty. LookupError when a frame's grids record no bound.")
	    .def("refresh", &refresh, (self),
	         "refresh(self) -> None\n\nLists the folder again: scans the frames that appeared or whose files changed, drops "
	         "the frames that went.")
	    .def("index", &indexData, (self),
	         "index(self) -> dict[int, dict[str, Any]]\n\nThe index as plain data, by frame: file, error (None for a frame "
	         "read), uuid, size, mtimeNs, bound, and grids, each with name, gridType, gridClass, voxelSize, indexBox and "
	         "activeVoxelCount (None when not recorded). Reads nothing.");
}
