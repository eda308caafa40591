// OstrelVDB.Sequence: a frame sequence's index as Python data, each frame's VDBObject on demand.
#include "SequenceBinding.h"

#include <memory>
#include <string>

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

bp::dict gridRecord(const VDBSequence::Grid &grid)
{
	bp::dict result;
	result["name"] = grid.name;
	result["gridType"] = grid.type;
	result["gridClass"] = grid.gridClass.empty() ? bp::object() : bp::object(grid.gridClass);
	result["voxelSize"] = triple(grid.voxelSize);
	const bool boxed = grid.hasRecordedBox && grid.recordedBoxMin.x() <= grid.recordedBoxMax.x() &&
	                   grid.recordedBoxMin.y() <= grid.recordedBoxMax.y() && grid.recordedBoxMin.z() <= grid.recordedBoxMax.z();
	result["indexBox"] = boxed ? bp::object(bp::make_tuple(triple(grid.recordedBoxMin), triple(grid.recordedBoxMax))) : bp::object();
	result["activeVoxelCount"] = grid.hasActiveVoxelCount ? bp::object(grid.activeVoxelCount) : bp::object();
	return result;
}

// The whole index as plain data, from what the index holds: nothing is read.
bp::dict indexData(const VDBSequence &sequence)
{
	bp::dict result;
	std::shared_lock<std::shared_mutex> lock(objectLock());
	for (const int number : sequence.frames())
	{
		const VDBSequence::Frame &frame = *sequence.frame(number);
		bp::dict record;
		record["file"] = frame.fileName;
		if (!frame.error.empty())
		{
			record["error"] = frame.error;
			result[number] = record;
			continue;
		}
		record["error"] = bp::object();
		record["uuid"] = frame.uuid;
		record["size"] = frame.size;
		record["mtimeNs"] = frame.modifiedNanoseconds;
		record["bound"] = frame.hasBound ? box(frame.bound) : bp::object();
		bp::list grids;
		for (const VDBSequence::Grid &grid : frame.grids)
		{
			grids.append(gridRecord(grid));
		}
		record["grids"] = grids;
		result[number] = record;
	}
	return result;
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
	    .def("__len__", &length, (self), "The number of frames found.")
	    .def("__contains__", &contains, (self, frame), "Whether a file stands for the frame.")
	    .def("__iter__", &iterate, (self), "The frame numbers, increasing.")
	    .def("__getitem__", &getItem, (self, frame),
	         "The frame's VDBObject, opened now. KeyError for a frame not found, OSError for one that cannot be read.")
	    .def("__repr__", &repr, (self), "The pattern and the frame range.")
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
