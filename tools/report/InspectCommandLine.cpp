// Reads the inspect command line and runs it: the options, the help, the sample written when no
// file is named, and the errors and exit status of a run.

#include "InspectCommandLine.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include <openvdb/io/File.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include "Ostrel/Exception.h"
#include "OstrelVDB/GridPreview.h"

#include "ReportFormat.h"

namespace fs = std::filesystem;

namespace OstrelVDBInspect
{

namespace
{

const char *const g_options = R"( [--load] [--json] [--preview DIR [--preview-size N]] [FILE.vdb ...]

Opens each file through the scene layer and prints its hierarchy, bound, object, grids (name,
value type, voxel size, recorded index box and active voxel count), each grid's metadata, the
memory accounted and the object's and scene's hashes. Each file is opened once, and nothing but
the grid descriptors is read unless --load is given. Without a file, a sample with a level-set
sphere and a fog volume is written to a new temporary folder and inspected.

  --load    also read each grid and report its real active voxel count and index box; a grid
            that cannot be read is reported as such, with the rest of the file
  --json    print one JSON document instead of text
  --preview DIR
            also read each grid and write a picture of it into DIR (created if missing), named
            after the file and the grid: its projections along x, y and z side by side (the
            largest values of a fog volume, the inside of a level set, a vector grid's
            magnitudes, the active voxels of a bool or mask grid, the points of a points grid)
  --preview-size N
            the longest side of each projection, in pixels, at most N (default 256)
  --help    print this help

The tool is linked with the OstrelVDB plug-in, whose registrations run as the tool starts: it
uses the plug-in that was built or installed with it and loads nothing else. Exit status: 0 when
every file (and with --load or --preview every grid, and its picture) could be read or written,
1 otherwise, 2 for a bad command line.
)";

/// The whole number of pixels the value gives for --preview-size.
/// @throw Ostrel::InvalidArgumentException when it is not one from 1 to OstrelVDB::maxPreviewSize.
int previewSize(const std::string &value)
{
	size_t used = 0;
	int size = 0;
	try
	{
		size = std::stoi(value, &used);
	}
	catch (const std::exception &)
	{
		used = 0;
	}
	if (used != value.size() || size < 1 || size > OstrelVDB::maxPreviewSize)
	{
		throw Ostrel::InvalidArgumentException("--preview-size must be a whole number from 1 to " +
		                                       std::to_string(OstrelVDB::maxPreviewSize) + ", not " + clipped(value));
	}
	return size;
}

/// A new folder under the temporary folder, removed with its contents when this goes.
class TemporaryFolder
{
  public:
	TemporaryFolder()
	{
		std::string pattern = (fs::temp_directory_path() / "ostrelvdb-inspect-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
		{
			throw Ostrel::IOException("cannot create a temporary folder from " + pattern);
		}
		m_path = pattern;
	}
	~TemporaryFolder()
	{
		std::error_code ignored;
		fs::remove_all(m_path, ignored);
	}
	TemporaryFolder(const TemporaryFolder &) = delete;
	TemporaryFolder &operator=(const TemporaryFolder &) = delete;

	const fs::path &path() const { return m_path; }

  private:
	fs::path m_path;
};

/// A level-set sphere "surface" and the fog volume "density" made from it.
std::string writeSample(const fs::path &folder)
{
	openvdb::FloatGrid::Ptr surface = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0.0f), 0.05f);
	surface->setName("surface");
	openvdb::FloatGrid::Ptr density = surface->deepCopy();
	openvdb::tools::sdfToFogVolume(*density);
	density->setName("density");

	const std::string fileName = (folder / "sample.vdb").string();
	openvdb::io::File file(fileName);
	file.write({surface, density});
	file.close();
	return fileName;
}

/// Each problem of the file's report on err, one line each.
void printProblems(const std::string &program, const FileReport &r, std::ostream &err)
{
	if (!r.error.empty())
	{
		err << program << ": " << r.fileName << ": " << r.error << "\n";
		return;
	}
	for (const GridReport &g : r.grids)
	{
		if (!g.loadError.empty())
		{
			err << program << ": " << r.fileName << ": grid \"" << clipped(g.name) << "\": " << g.loadError << "\n";
		}
		if (!g.previewError.empty())
		{
			err << program << ": " << r.fileName << ": grid \"" << clipped(g.name) << "\": no preview: " << g.previewError << "\n";
		}
	}
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string> &arguments)
{
	CommandLine line;
	bool previewSizeGiven = false;
	for (size_t i = 0; i < arguments.size(); ++i)
	{
		const std::string &arg = arguments[i];
		if (arg == "--help" || arg == "-h")
		{
			line.help = true;
			return line;
		}
		else if (arg == "--load")
		{
			line.report.load = true;
		}
		else if (arg == "--json")
		{
			line.json = true;
		}
		else if (arg == "--preview" || arg == "--preview-size")
		{
			if (i + 1 == arguments.size() || arguments[i + 1].empty())
			{
				throw Ostrel::InvalidArgumentException(arg + " needs a value (see --help)");
			}
			const std::string &value = arguments[++i];
			if (arg == "--preview")
			{
				line.report.previewFolder = value;
			}
			else
			{
				line.report.previewSize = previewSize(value);
				previewSizeGiven = true;
			}
		}
		else if (arg == "--")
		{
			line.files.insert(line.files.end(), arguments.begin() + i + 1, arguments.end());
			break;
		}
		else if (arg.size() > 1 && arg[0] == '-')
		{
			throw Ostrel::InvalidArgumentException("unknown option " + clipped(arg) + " (see --help)");
		}
		else
		{
			line.files.push_back(arg);
		}
	}
	if (previewSizeGiven && !line.report.previewFolder)
	{
		throw Ostrel::InvalidArgumentException("--preview-size goes with --preview DIR (see --help)");
	}
	return line;
}

std::string usage(const std::string &program)
{
	return "usage: " + program + g_options;
}

int runCommandLine(const std::string &program, const std::vector<std::string> &arguments, std::ostream &out, std::ostream &err)
{
	CommandLine line;
	try
	{
		line = parseCommandLine(arguments);
	}
	catch (const Ostrel::InvalidArgumentException &e)
	{
		err << program << ": " << e.what() << "\n";
		return 2;
	}
	if (line.help)
	{
		out << usage(program);
		return 0;
	}
	openvdb::initialize();

	std::optional<Inspection> inspection;
	try
	{
		inspection.emplace(line.report);
	}
	catch (const std::exception &e)
	{
		err << program << ": " << e.what() << "\n";
		return 1;
	}

	std::optional<TemporaryFolder> sampleFolder;
	std::string sample;
	if (line.files.empty())
	{
		try
		{
			sampleFolder.emplace();
			sample = writeSample(sampleFolder->path());
		}
		catch (const std::exception &e)
		{
			err << program << ": cannot write the sample: " << clipped(e.what()) << "\n";
			return 1;
		}
	}

	Report report;
	if (!sample.empty())
	{
		report.files.push_back(inspection->inspect(sample, true));
		printProblems(program, report.files.back(), err);
	}
	for (const std::string &file : line.files)
	{
		report.files.push_back(inspection->inspect(file));
		printProblems(program, report.files.back(), err);
	}

	if (line.json)
	{
		out << jsonText(report);
	}
	else
	{
		printText(report, out);
	}
	return report.complete() ? 0 : 1;
}

} // namespace OstrelVDBInspect
