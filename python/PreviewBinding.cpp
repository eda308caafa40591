#include "PreviewBinding.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/python.hpp>

#include "OstrelVDB/GridPreview.h"
#include "OstrelVDB/VDBObject.h"

#include "PythonSupport.h"

namespace bp = boost::python;
using namespace OstrelPython;
using OstrelVDB::GridPreview;
using OstrelVDB::VDBObject;

namespace
{

/// The grid's preview through the const findGrid, without the GIL: a first access reads the
/// grid, nothing counts as an edit, and the object is neither marked changed nor hashed anew.
/// @throw KeyError for an absent name.
GridPreview previewOf(const VDBObject &object, const std::string &name, int size)
{
	std::optional<GridPreview> preview = withoutGil(Access::Read,
	                                                [&]() -> std::optional<GridPreview>
	                                                {
		                                                // Held only while the object holds it too, so
		                                                // this never lets go of a grid's last owner.
		                                                const openvdb::GridBase::ConstPtr grid = object.findGrid(name);
		                                                if (!grid)
		                                                {
			                                                return std::nullopt;
		                                                }
		                                                return OstrelVDB::previewGrid(*grid, size);
	                                                });
	if (!preview)
	{
		raise(PyExc_KeyError, name);
	}
	return std::move(*preview);
}

/// The size argument as an int from 1 to maxPreviewSize.
/// @throw TypeError for anything but an int (or an object with __index__), ValueError outside the range.
int previewSize(const bp::object &size)
{
	if (PyBool_Check(size.ptr()) || !PyIndex_Check(size.ptr()))
	{
		raise(PyExc_TypeError, std::string("size must be an int, not ") + Py_TYPE(size.ptr())->tp_name);
	}
	const long value = PyNumber_AsSsize_t(size.ptr(), nullptr);
	if (value == -1 && PyErr_Occurred())
	{
		throw bp::error_already_set();
	}
	if (value < 1 || value > OstrelVDB::maxPreviewSize)
	{
		raise(PyExc_ValueError, "size must be from 1 to " + std::to_string(OstrelVDB::maxPreviewSize) + ", not " + std::to_string(value));
	}
	return int(value);
}

bp::object preview(const VDBObject &object, const std::string &name, const bp::object &size)
{
	const GridPreview image = previewOf(object, name, previewSize(size));
	// A bytearray, so that the array numpy makes over it is writable and owns its memory.
	const bp::object pixels(
	    bp::handle<>(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(image.rgb.data()), Py_ssize_t(image.rgb.size()))));
	return bp::import("numpy").attr("frombuffer")(pixels, "uint8").attr("reshape")(image.height, image.width, 3);
}

void writePreviewPng(const VDBObject &object, const std::string &name, const bp::object &path, const bp::object &size)
{
	const std::string fileName = fileSystemPath(path);
	const GridPreview image = previewOf(object, name, previewSize(size));
	// Opened here first, as open() would, so that a file that cannot be written is the OSError
	// of its errno with the name given; the PNG writer replaces what this leaves.
	const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0)
	{
		PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
		throw bp::error_already_set();
	}
	::close(fd);
	ReleasedGil released;
	OstrelVDB::writePng(image, fileName);
}

const char *const g_previewDoc =
    "preview(self, name, size=256) -> numpy.ndarray\n\nThe grid's picture as a numpy array of height x width x 3 bytes (RGB): its "
    "projections along x, y and z side by side, "
    "the longest side of each at most size pixels. Reads the grid on first access as a read, not an edit: the object is not "
    "marked changed and its hash stays. KeyError for an absent name, TypeError for a size that is no int, ValueError for a "
    "size outside 1 to 2048.";

const char *const g_writeDoc =
    "writePreviewPng(obj, name, path, size=256)\n\nWrites the picture obj.preview(name, size) gives to the file as a PNG; path "
    "is a str, bytes or os.PathLike. KeyError for an absent name, the OSError of the failure (FileNotFoundError for a folder "
    "that does not exist, PermissionError, ...) with errno, strerror and filename when the file cannot be written.";

} // namespace

void OstrelVDBPython::registerPreview()
{
	bp::object vdbObject = bp::scope().attr("VDBObject");
	bp::objects::add_to_namespace(vdbObject, "preview",
	                              bp::make_function(OSTREL_PYTHON_BY_NAME(preview), bp::default_call_policies(),
	                                                (bp::arg("self"), bp::arg("name"), bp::arg("size") = 256)),
	                              g_previewDoc);
	bp::def("writePreviewPng", OSTREL_PYTHON_BY_NAME(writePreviewPng),
	        (bp::arg("obj"), bp::arg("name"), bp::arg("path"), bp::arg("size") = 256), g_writeDoc);
}
