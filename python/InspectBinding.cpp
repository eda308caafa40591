// The inspect report in Python: the report of .vdb files as the data of its JSON document, and
// the command line run as the C++ tool runs it, both built by the report's C++ library.

#include "InspectBinding.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/python.hpp>
#include <boost/python/stl_iterator.hpp>

#include "Ostrel/Exception.h"

#include "InspectCommandLine.h"
#include "ReportFormat.h"

#include "PythonSupport.h"

namespace bp = boost::python;
using namespace OstrelPython;

namespace
{

/// One path (a str, bytes or os.PathLike), or an iterable of them, as file-system paths.
std::vector<std::string> pathsOf(const bp::object &paths)
{
	PyObject *const object = paths.ptr();
	if (PyUnicode_Check(object) || PyBytes_Check(object) || PyObject_HasAttrString(object, "__fspath__"))
	{
		return {fileSystemPath(paths)};
	}
	std::vector<std::string> result;
	for (bp::stl_input_iterator<bp::object> it(paths), end; it != end; ++it)
	{
		result.push_back(fileSystemPath(*it));
	}
	return result;
}

/// The bytes as os.fsdecode() gives them: undecodable bytes kept as surrogates, so that
/// os.fsencode() gives back every byte printed.
bp::object fsDecoded(const std::string &bytes)
{
	return bp::object(bp::handle<>(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), Py_ssize_t(bytes.size()))));
}

/// The report as the JSON document's data. The options go through the command line's own
/// reading, so that they take the same values and are refused with the same messages.
/// pyopenvdb's form of a world box, ((xmin, ymin, zmin), (xmax, ymax, zmax)), as --box takes it,
/// every digit kept.
std::string boxArgument(const bp::object &box)
{
	if (bp::len(box) != 2 || bp::len(box[0]) != 3 || bp::len(box[1]) != 3)
	{
		throw Ostrel::InvalidArgumentException("box must be ((xmin, ymin, zmin), (xmax, ymax, zmax))");
	}
	std::ostringstream text;
	text.precision(17);
	const char *separator = "";
	for (int corner = 0; corner < 2; ++corner)
	{
		for (int axis = 0; axis < 3; ++axis)
		{
			text << separator << bp::extract<double>(box[corner][axis])();
			separator = ",";
		}
	}
	return text.str();
}

bp::object inspectFiles(const bp::object &files, bool load, const bp::object &preview, const bp::object &previewSize, const bp::object &box)
{
	std::vector<std::string> arguments;
	if (load)
	{
		arguments.push_back("--load");
	}
	if (!preview.is_none())
	{
		arguments.insert(arguments.end(), {"--preview", fileSystemPath(preview)});
	}
	if (!previewSize.is_none())
	{
		arguments.insert(arguments.end(), {"--preview-size", std::to_string(bp::extract<int>(previewSize)())});
	}
	if (!box.is_none())
	{
		arguments.insert(arguments.end(), {"--box", boxArgument(box)});
	}
	arguments.push_back("--");
	const std::vector<std::string> fileNames = pathsOf(files);
	arguments.insert(arguments.end(), fileNames.begin(), fileNames.end());
	const OstrelVDBInspect::CommandLine line = OstrelVDBInspect::parseCommandLine(arguments);

	std::string document;
	{
		// The report opens objects of its own, which no Python code can reach.
		ReleasedGil released;
		document = OstrelVDBInspect::jsonText(OstrelVDBInspect::inspectFiles(line.files, line.report, line.sequences));
	}
	// Through Python's reader of the printed document, so that the data is the document's by
	// construction (bytes that are not UTF-8 replaced as printed, NaN as null).
	return bp::import("json").attr("loads")(document);
}

bp::tuple inspectCommandLine(const bp::object &arguments, const std::string &program)
{
	std::vector<std::string> args;
	for (bp::stl_input_iterator<bp::object> it(arguments), end; it != end; ++it)
	{
		args.push_back(fileSystemPath(*it));
	}
	std::ostringstream out, err;
	int status;
	{
		ReleasedGil released;
		status = OstrelVDBInspect::runCommandLine(program, args, out, err);
	}
	return bp::make_tuple(status, fsDecoded(out.str()), fsDecoded(err.str()));
}

const char *const g_inspectFilesDoc =
    "inspectFiles(files, load=False, preview=None, previewSize=None, box=None) -> dict\n\n"
    "The inspect report of the files (one path or several: str, bytes or os.PathLike) as the data of the JSON document "
    "`ostrelvdb-inspect --json` prints, {'files': [...]}, one entry per file in the order given: its hierarchy, bound, "
    "object, grids and their metadata, read through the scene layer; a file that cannot be inspected is an entry with "
    "its 'error'. A name with a frame placeholder (smoke.####.vdb) is a frame sequence, reported under 'sequences' "
    "after the files from its frames' recorded descriptors. Only the descriptors are read, unless load is true (each "
    "grid is read and its real active voxel count and index box reported, or its 'loadError') or preview names a "
    "folder (created if missing) that a PNG "
    "picture of each grid is written into, its longest side at most previewSize pixels (default 256); for a sequence, "
    "a contact sheet of each grid. box, a world-space ((xmin, ymin, zmin), (xmax, ymax, zmax)), clips what load and "
    "preview read to that region (only what it needs is read; each grid's 'boxRead' gives the bytes read); a box "
    "whose minimum is above its maximum on an axis clips nothing. Works without the GIL. ValueError for a "
    "previewSize outside 1 to 2048 or without preview, a box without load or preview, or one not of six finite "
    "numbers; OSError when the preview folder cannot be made.";

const char *const g_inspectCommandLineDoc =
    "inspectCommandLine(arguments, program='python3 -m OstrelVDB') -> tuple[int, str, str]\n\n"
    "Runs the inspect command line on the arguments (without the program's name; see '--help') as ostrelvdb-inspect "
    "does, with program named in its help and messages, and returns its exit status (0, 1 when a file or grid could "
    "not be read or pictured, 2 for a bad command line), the text it printed and its messages, bytes that are not "
    "UTF-8 as os.fsdecode() keeps them. Works without the GIL.";

} // namespace

void OstrelVDBPython::registerInspect()
{
	bp::def("inspectFiles", &inspectFiles,
	        (bp::arg("files"), bp::arg("load") = false, bp::arg("preview") = bp::object(), bp::arg("previewSize") = bp::object(),
	         bp::arg("box") = bp::object()),
	        g_inspectFilesDoc);
	bp::def("inspectCommandLine", &inspectCommandLine, (bp::arg("arguments"), bp::arg("program") = "python3 -m OstrelVDB"),
	        g_inspectCommandLineDoc);
}
