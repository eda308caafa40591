#include "PreviewBinding.h"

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

bp::object preview(const VDBObject &object, const std::string &name, int size)
{
	const GridPreview image = previewOf(object, name, size);
	// A bytearray, so that the array numpy makes over it is writable and owns its memory.
	const bp::object pixels(
	    bp::handle<>(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(image.rgb.data()), Py_ssize_t(image.rgb.size()))));
	return bp::import("numpy").attr("frombuffer")(pixels, "uint8").attr("reshape")(image.height, image.width, 3);
}

void writePreviewPng(const VDBObject &object, const std::string &name, const std::string &path, int size)
{
	const GridPreview image = previewOf(object, name, size);
	ReleasedGil released;
	OstrelVDB::writePng(image, path);
}

const char *const g_previewDoc =
    "The grid's picture as a numpy array of height x width x 3 bytes (RGB): its projections along x, y and z side by side, "
    "the longest side of each at most size pixels. Reads the grid on first access as a read, not an edit: the object is not "
    "marked changed and its hash stays. KeyError for an absent name, ValueError for a size outside 1 to 2048.";

const char *const g_writeDoc = "Writes the picture obj.preview(name, size) gives to the file as a PNG. KeyError for an absent name, "
                               "OSError when the file cannot be written.";

} // namespace

void OstrelVDBPython::registerPreview()
{
	bp::object vdbObject = bp::scope().attr("VDBObject");
	bp::objects::add_to_namespace(
	    vdbObject, "preview",
	    bp::make_function(&preview, bp::default_call_policies(), (bp::arg("self"), bp::arg("name"), bp::arg("size") = 256)), g_previewDoc);
	bp::def("writePreviewPng", &writePreviewPng, (bp::arg("obj"), bp::arg("name"), bp::arg("path"), bp::arg("size") = 256), g_writeDoc);
}
