// Reads the inspect command line and runs it: the options, the help, the sample written when no
// file is named, and the errors and exit status of a run.

#include "InspectCommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <openvdb/io/File.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include "Ostrel/Exception.h"
#include "OstrelVDB/GridPreview.h"
#include "OstrelVDB/VDBSequence.h"

#include "ReportFormat.h"

namespace fs = std::filesystem;

namespace OstrelVDBInspect
{

namespace
{

// Turns an argument list into a report and an exit status. runCommandLine has parseCommandLine
// fill one CommandLine, then builds a single Inspection that serves the files and sequences in
// turn. Each result is appended to one Report and its problems go to err straight away, while the
// report itself is printed to out after the last input. When neither a file nor a sequence is
// named, a sample is written to a TemporaryFolder that has to outlive its inspection.
// Report::complete decides the final status; help, a bad command line and a failed setup return
// before any input is inspected.
const char *const g_options = R"( [--load] [--json] [--preview DIR [--preview-size N]]
       [--box XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX] [FILE.vdb ...] [PATTERN.####.vdb ...]
       [--sequence FRAME.vdb ...]

Opens each file through the scene layer and prints its hierarchy, bound, object, grids (name,
value type, voxel size, recorded index box and active voxel count), each grid's metadata, the
memory accounted and the object's and scene's hashes. Each file is opened once, and nothing but
the grid descriptors is read unless --load is given. Without a file, a sample with a level-set
sphere and a fog volume is written to a new temporary folder and inspected.

A name with a frame placeholder (smoke.####.vdb, with at least as many digits as there are #;
smoke.%04d.vdb, smoke.$F4.vdb) is a frame sequence, as is the sequence of the frame named with
--sequence (the digits before the extension are the frame number). Each sequence is indexed
from its frames' recorded descriptors alone and reported after the files: its frame range,
missing and damaged frames, the union of the frames' bounds, and per grid its value type and
class, the frames where it appears, vanishes or changes type or class, and a table of its
recorded active voxel count and index box over the frames. --load applies to files; --preview
to files and, as contact sheets, to sequences.

  --load    also read each grid and report its real active voxel count and index box; a grid
            that cannot be read is reported as such, with the rest of the file
  --json    print one JSON document instead of text
  --preview DIR
            also read each grid and write a picture of it into DIR (created if missing), named
            after the file and the grid: its projections along x, y and z side by side (the
            largest values of a fog volume, the inside of a level set, a vector grid's
            magnitudes, the active voxels of a bool or mask grid, the points of a points grid)
            With a sequence, one contact sheet per grid instead, named after the pattern,
            the grid and "sheet": a thumbnail of each frame from the first to the last in
            frame order, in rows (the view along z, every frame framed by one box: the union
            of the grid's recorded boxes), a frame without the grid empty, a missing or
            damaged frame, or one whose grid cannot be read, empty and crossed out in red
  --preview-size N
            the longest side of each projection, in pixels, at most N (default 256); a
            sheet's thumbnails are smaller for a long sequence (a sheet stays within about
            4096 pixels a side)
  --box XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX
            with --load or --preview, read each grid clipped to this world-space box: only
            the parts of the file the box needs are read, and the report gives the box and
            the bytes read for each grid. A box whose minimum is above its maximum on an axis
            clips nothing (as OpenVDB's own clipped read): the whole grid is read
  --sequence FRAME.vdb
            report the sequence that the frame's file belongs to
  --help    print this help

The tool is linked with the OstrelVDB plug-in, whose registrations run as the tool starts: it
uses the plug-in that was built or installed with it and loads nothing else. Exit status: 0 when
every file and every frame found of a sequence (and with --load or --preview every grid, and its
picture) could be read or written, 1 otherwise (also for a sequence without a frame), 2 for a
bad command line.
)";

/// The whole number of pixels the value gives for --preview-size.
/// @throw Ostrel::InvalidArgumentException when it is not one from 1 to OstrelVDB::maxPreviewSize.
int previewSize(const std::string &value)
{
	// Receives how many characters stoi consumed. For "12px" stoi returns 12 without complaint,
	// but used is 2 against a length of 4, so the check below refuses it.
	size_t used = 0;
	int size = 0;
	try
	{
		size = std::stoi(value, &used);
	}
	catch (const std::exception &)
	{
		// stoi throws on text without a number and on a value too large for int. Zero cannot match
		// the length of a non-empty value, and for an empty one size is still 0 and fails the
		// lower limit.
		used = 0;
	}
	if (used != value.size() || size < 1 || size > OstrelVDB::maxPreviewSize)
	{
		throw Ostrel::InvalidArgumentException("--preview-size must be a whole number from 1 to " +
		                                       std::to_string(OstrelVDB::maxPreviewSize) + ", not " + clipped(value));
	}
	return size;
}

/// The six numbers of --box as a world-space box, as given (not sorted).
/// @throw Ostrel::InvalidArgumentException when the value is not six finite numbers.
openvdb::BBoxd worldBox(const std::string &value)
{
	std::vector<double> numbers;
	size_t start = 0;
	// comma starts at 0 just to enter the loop. For "1,2" the first pass finds the comma at 1 and
	// takes "1", and the next starts at 2, finds no comma and takes the rest. The start computed
	// after that wraps to 0 but is not used, as the loop ends. A trailing comma yields a last
	// empty part, which is refused.
	for (size_t comma = 0; comma != std::string::npos; start = comma + 1)
	{
		comma = value.find(',', start);
		const std::string part = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		char *end = nullptr;
		const double number = std::strtod(part.c_str(), &end);
		// strtod skips leading blanks itself, so only what follows the number is checked here: "1
		// " passes and "1x" does not. When nothing was converted, end still points at the start of
		// the part.
		const bool whole =
		    !part.empty() && end != part.c_str() &&
		    std::all_of(static_cast<const char *>(end), part.c_str() + part.size(), [](unsigned char c) { return std::isspace(c); });
		// strtod also accepts "inf" and "nan", and gives infinity for an overflow such as 1e999;
		// the finite test turns all of these away.
		if (!whole || !std::isfinite(number))
		{
			throw Ostrel::InvalidArgumentException("--box takes six finite numbers XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX; \"" + clipped(part) +
			                                       "\" in " + clipped(value) + " is not one");
		}
		numbers.push_back(number);
	}
	// The parts were checked one by one without counting them, so five or seven good numbers get
	// this far.
	if (numbers.size() != 6)
	{
		throw Ostrel::InvalidArgumentException("--box takes six finite numbers XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX, not " +
		                                       std::to_string(numbers.size()) + " (" + clipped(value) + ")");
	}
	return openvdb::BBoxd(openvdb::Vec3d(numbers[0], numbers[1], numbers[2]), openvdb::Vec3d(numbers[3], numbers[4], numbers[5]));
}

/// A new folder under the temporary folder, removed with its contents when this goes.
class TemporaryFolder
{
  public:
	TemporaryFolder()
	{
		// mkdtemp overwrites the six X characters in place, so it needs a writable buffer;
		// afterwards the same string holds the name of the folder it created.
		std::string pattern = (fs::temp_directory_path() / "ostrelvdb-inspect-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
		{
			throw Ostrel::IOException("cannot create a temporary folder from " + pattern);
		}
		m_path = pattern;
	}
	~TemporaryFolder()
	{
		// The overload with an error code keeps a failed removal from throwing, since an exception
		// leaving a destructor would end the process.
		std::error_code ignored;
		fs::remove_all(m_path, ignored);
	}
	// A copy would own the same folder, and whichever object went first would delete it under the
	// other.
	TemporaryFolder(const TemporaryFolder &) = delete;
	TemporaryFolder &operator=(const TemporaryFolder &) = delete;

	const fs::path &path() const { return m_path; }

  private:
	fs::path m_path;
};

/// A level-set sphere "surface" and the fog volume "density" made from it.
std::string writeSample(const fs::path &folder)
{
	// The radius is 1 in world units and the voxel size 0.05, so the sphere's radius spans 20
	// voxels.
	openvdb::FloatGrid::Ptr surface = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0.0f), 0.05f);
	surface->setName("surface");
	// sdfToFogVolume converts its grid in place, so it works on a deep copy and "surface" stays a
	// level set.
	openvdb::FloatGrid::Ptr density = surface->deepCopy();
	openvdb::tools::sdfToFogVolume(*density);
	density->setName("density");

	const std::string fileName = (folder / "sample.vdb").string();
	openvdb::io::File file(fileName);
	file.write({surface, density});
	file.close();
	return fileName;
}

/// A name of the command line: a sequence when it holds a frame placeholder, else a file.
void addName(CommandLine &line, const std::string &name)
{
	(OstrelVDB::VDBSequence::hasPlaceholder(name) ? line.sequences : line.files).push_back(name);
}

/// Each problem of the sequence's report on err, one line each: the sequence's, or each damaged
/// frame's. Missing frames are reported, not problems.
void printProblems(const std::string &program, const SequenceReport &s, std::ostream &err)
{
	// An error of the whole sequence is its one line; frames and grids are not gone through after
	// it.
	if (!s.error.empty())
	{
		err << program << ": " << s.pattern << ": " << s.error << "\n";
		return;
	}
	for (const SequenceFrameReport &f : s.frames)
	{
		if (!f.error.empty())
		{
			err << program << ": " << f.fileName << ": " << f.error << "\n";
		}
	}
	for (const SequenceGridReport &g : s.grids)
	{
		if (!g.sheet)
		{
			continue;
		}
		for (const SheetMark &m : g.sheet->marks)
		{
			// Marks for missing and damaged frames have failed set to false: the former are no
			// problem and the latter were printed by the frame loop above. What remains are grids
			// that could not be read or drawn.
			if (m.failed)
			{
				err << program << ": " << s.pattern << ": frame " << m.frame << ": grid \"" << clipped(g.name) << "\": " << m.why << "\n";
			}
		}
		if (!g.sheet->error.empty())
		{
			err << program << ": " << s.pattern << ": grid \"" << clipped(g.name) << "\": no contact sheet: " << g.sheet->error << "\n";
		}
	}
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
		// No preview is tried for a grid that could not be read, so at most one of these two lines
		// appears for a grid.
		if (!g.previewError.empty())
		{
			err << program << ": " << r.fileName << ": grid \"" << clipped(g.name) << "\": no preview: " << g.previewError << "\n";
		}
	}
}

} // namespace

// Makes one pass from left to right and checks combinations of options after it, so their order
// does not matter. A repeated --preview, --preview-size or --box replaces the earlier value, while
// files and sequences add up.
CommandLine parseCommandLine(const std::vector<std::string> &arguments)
{
	CommandLine line;
	bool previewSizeGiven = false;
	for (size_t i = 0; i < arguments.size(); ++i)
	{
		const std::string &arg = arguments[i];
		if (arg == "--help" || arg == "-h")
		{
			// Returning here skips the remaining arguments and the combination checks, so "--help
			// --bogus" prints the help; in the opposite order the unknown option throws first.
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
		else if (arg == "--preview" || arg == "--preview-size" || arg == "--sequence" || arg == "--box")
		{
			// The next argument is taken as the value even when it starts with a dash, which a box
			// such as -1,-1,-1,1,1,1 depends on. An empty one counts as missing.
			if (i + 1 == arguments.size() || arguments[i + 1].empty())
			{
				throw Ostrel::InvalidArgumentException(arg + " needs a value (see --help)");
			}
			const std::string &value = arguments[++i];
			if (arg == "--preview")
			{
				line.report.previewFolder = value;
			}
			else if (arg == "--sequence")
			{
				// Added directly instead of through addName, because a frame's own name has no
				// placeholder and would be filed as a plain file.
				line.sequences.push_back(value);
			}
			else if (arg == "--box")
			{
				line.report.box = worldBox(value);
			}
			else
			{
				line.report.previewSize = previewSize(value);
				// Kept apart from the size itself, so that giving the default, 256, without
				// --preview is refused like any other size.
				previewSizeGiven = true;
			}
		}
		else if (arg == "--")
		{
			// After "--" the rest are names, which lets a file name start with a dash. Names with
			// a frame placeholder still become sequences.
			for (++i; i < arguments.size(); ++i)
			{
				addName(line, arguments[i]);
			}
			break;
		}
		else if (arg.size() > 1 && arg[0] == '-')
		{
			throw Ostrel::InvalidArgumentException("unknown option " + clipped(arg) + " (see --help)");
		}
		else
		{
			// A lone "-" and an empty argument also come here and are treated as names.
			addName(line, arg);
		}
	}
	if (previewSizeGiven && !line.report.previewFolder)
	{
		throw Ostrel::InvalidArgumentException("--preview-size goes with --preview DIR (see --help)");
	}
	// The box only affects how grids are read, and without --load or --preview no grid is read, so
	// it would have no effect.
	if (line.report.box && !line.report.load && !line.report.previewFolder)
	{
		throw Ostrel::InvalidArgumentException("--box goes with --load or --preview DIR (see --help)");
	}
	return line;
}

std::string usage(const std::string &program)
{
	// g_options begins with a space and the first option, so it continues the usage line right
	// after the program's name.
	return "usage: " + program + g_options;
}

int runCommandLine(const std::string &program, const std::vector<std::string> &arguments, std::ostream &out, std::ostream &err)
{
	CommandLine line;
	try
	{
		// Only an invalid argument is turned into status 2; an exception of another type passes on
		// to the caller.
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
	// OpenVDB has to register its grid types before a file is written or read. Help and bad
	// command lines have returned by now and do without it.
	openvdb::initialize();

	// An optional, so that construction can fail inside the try while the object lives on for the
	// loops below. Its constructor prepares the preview folder, so an unusable folder ends the run
	// before any input is opened.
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

	// Declared at function level so that the folder lasts until the sample has been inspected and
	// the report printed; every return after that removes it.
	std::optional<TemporaryFolder> sampleFolder;
	std::string sample;
	if (line.files.empty() && line.sequences.empty())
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
	// The name is set only when no file and no sequence was given, so both loops below are then
	// empty and the sample is the whole report.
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
	for (const std::string &sequence : line.sequences)
	{
		report.sequences.push_back(inspection->inspectSequence(sequence));
		printProblems(program, report.sequences.back(), err);
	}

	if (line.json)
	{
		out << jsonText(report);
	}
	else
	{
		printText(report, out);
	}
	// A status of 1 does not mean that output is lacking: the report has been printed in full,
	// with the failures in it.
	return report.complete() ? 0 : 1;
}

} // namespace OstrelVDBInspect
