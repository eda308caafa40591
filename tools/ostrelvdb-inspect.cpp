// ostrelvdb-inspect: opens .vdb files through the scene layer, as a host does with the OstrelVDB
// plug-in, and reports what a volume cache holds without reading its voxels.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include "Ostrel/CompoundObject.h"
#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/GridPreview.h"
#include "OstrelVDB/VDBObject.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using OstrelScene::SceneInterface;

namespace
{

// main() holds the same facts in code: the default of 256, the exit statuses and the option names.
// Change both together.
const char *const g_usage = R"(usage: ostrelvdb-inspect [--load] [--json] [--preview DIR [--preview-size N]] [FILE.vdb ...]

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

const char *const g_tool = "ostrelvdb-inspect";

/// OpenVDB puts whatever it was reading into its messages (a damaged file gave 170 KB): keep
/// what is printed to a size a terminal and a log can hold.
std::string clipped(const std::string &message)
{
	// Counted in bytes, and the note about the full size comes on top. A message of 170000 bytes
	// becomes its first 400 bytes and "... (170000 bytes in all)".
	const size_t limit = 400;
	if (message.size() <= limit)
	{
		return message;
	}
	return message.substr(0, limit) + "... (" + std::to_string(message.size()) + " bytes in all)";
}

// Report values

template <typename V> Json jsonVector(const V &v)
{
	// Needs nothing but operator[], so it serves OpenVDB coordinates and vectors as well as Imath
	// ones.
	return Json::array({v[0], v[1], v[2]});
}

/// A metadata member as JSON: a number, string, bool or array, or "<type>" for other kinds.
Json describeDatum(const Ostrel::Object *datum)
{
	using namespace Ostrel;
	// A dynamic_cast of a null pointer gives null, so a null datum falls through each test to the
	// last line and becomes "<null>". Types without a branch here end there too, as their type
	// name in angle brackets.
	if (const auto *s = dynamic_cast<const StringData *>(datum))
	{
		return s->readable();
	}
	if (const auto *b = dynamic_cast<const BoolData *>(datum))
	{
		return b->readable();
	}
	if (const auto *i = dynamic_cast<const IntData *>(datum))
	{
		return i->readable();
	}
	if (const auto *i = dynamic_cast<const Int64Data *>(datum))
	{
		return i->readable();
	}
	if (const auto *f = dynamic_cast<const FloatData *>(datum))
	{
		return f->readable();
	}
	if (const auto *d = dynamic_cast<const DoubleData *>(datum))
	{
		return d->readable();
	}
	if (const auto *v = dynamic_cast<const V3iData *>(datum))
	{
		return jsonVector(v->readable());
	}
	return "<" + std::string(datum ? datum->typeName() : "null") + ">";
}

// One row of the hierarchy, made by walk() and printed by both output forms.
struct Location
{
	std::string path;
	std::string type;
	std::string objectType; // empty when the location has no object
	// Label and hash text, one pair for each entry of g_hashKinds and in its order; printText()
	// looks them up by that index.
	std::vector<std::pair<std::string, std::string>> hashes;
};

/// An index box as recorded or found; OpenVDB records an empty grid's as min INT_MAX, max INT_MIN.
struct IndexBox
{
	// Both corners belong to the box, so min equal to max is a single voxel. That is why empty()
	// tests with > and not >=.
	openvdb::Coord min, max;
	bool empty() const { return min.x() > max.x() || min.y() > max.y() || min.z() > max.z(); }
};

// Filled in up to three steps: describeGrid() sets the recorded values, loadGrid() the loaded
// ones, previewGrid() the picture. An unset optional means "not recorded" or "not asked for",
// which differs from a zero count or an empty box.
struct GridReport
{
	std::string name;
	std::string valueType;
	openvdb::Vec3d voxelSize;
	std::optional<IndexBox> recordedBox;
	std::optional<int64_t> recordedVoxels;
	Json metadata = Json::object();
	std::optional<IndexBox> loadedBox;
	std::optional<int64_t> loadedVoxels;
	// Set by loadGrid() or previewGrid(), whichever first fails to read the grid; empty means no
	// read has failed.
	std::string loadError;
	std::string preview; // the picture's file, when written
	// The grid was read, but its picture could not be made or written.
	std::string previewError;
};

// Starts with just the file name and is filled by inspect(). When error is set the other members
// may be half filled, so the output functions must not show them.
struct FileReport
{
	std::string fileName;
	bool sample = false;
	std::string error;
	std::vector<Location> hierarchy;
	// Unset when it could not be read, with the reason in boundError. A scene without extent has a
	// bound that is set but empty.
	std::optional<Imath::Box3d> bound;
	std::string boundError;
	std::string objectType;
	unsigned objectTypeId = 0;
	bool unmodifiedFromFile = false;
	size_t memory = 0;
	// Set with --load only, and measured after the grids were read.
	std::optional<size_t> memoryLoaded;
	std::string objectHash;
	std::vector<GridReport> grids;
};

// Inspection

const std::pair<SceneInterface::HashType, const char *> g_hashKinds[] = {
    {SceneInterface::TransformHash, "transform"},   {SceneInterface::AttributesHash, "attributes"},
    {SceneInterface::BoundHash, "bound"},           {SceneInterface::ObjectHash, "object"},
    {SceneInterface::ChildNamesHash, "childNames"}, {SceneInterface::HierarchyHash, "hierarchy"},
};

// Appends the location and then, depth first, everything below it, so a parent stands before its
// children and the root is the first entry.
void walk(const SceneInterface &location, std::vector<Location> &out)
{
	Location l;
	SceneInterface::Path path;
	location.path(path);
	SceneInterface::pathToString(path, l.path);
	l.type = location.typeName();
	if (location.hasObject())
	{
		const Ostrel::ConstObjectPtr object = location.readObject(0.0);
		// A location that claims an object but returns none shows "null", while the empty text is
		// kept for a location without an object.
		l.objectType = object ? object->typeName() : "null";
	}
	for (const auto &[kind, label] : g_hashKinds)
	{
		Ostrel::MurmurHash h;
		location.hash(kind, 0.0, h);
		l.hashes.emplace_back(label, h.toString());
	}
	out.push_back(l);

	SceneInterface::NameList children;
	location.childNames(children);
	for (const SceneInterface::Name &name : children)
	{
		walk(*location.child(name), out);
	}
}

/// What the grid's descriptor and recorded metadata say; reads nothing.
GridReport describeGrid(const OstrelVDB::VDBObject &vdb, const std::string &name)
{
	GridReport g;
	g.name = name;
	if (const openvdb::GridBase::ConstPtr descriptor = vdb.descriptor(name))
	{
		g.valueType = descriptor->valueType();
		g.voxelSize = descriptor->voxelSize();
	}
	const Ostrel::CompoundObjectPtr metadata = vdb.recordedMetadata(name);
	for (const auto &[key, value] : metadata->members())
	{
		g.metadata[key.string()] = describeDatum(value.get());
	}
	// The names under which OpenVDB's file statistics are stored. Both corners are needed; with
	// one missing the box counts as not recorded.
	const auto *min = metadata->member<Ostrel::V3iData>("file_bbox_min");
	const auto *max = metadata->member<Ostrel::V3iData>("file_bbox_max");
	if (min && max)
	{
		const Imath::V3i &lo = min->readable(), &hi = max->readable();
		g.recordedBox = IndexBox{openvdb::Coord(lo.x, lo.y, lo.z), openvdb::Coord(hi.x, hi.y, hi.z)};
	}
	if (const auto *count = metadata->member<Ostrel::Int64Data>("file_voxel_count"))
	{
		g.recordedVoxels = count->readable();
	}
	return g;
}

/// Where the pictures go, and the names given so far.
class PreviewFolder
{
  public:
	PreviewFolder(fs::path folder, int size) : m_folder(std::move(folder)), m_size(size) {}

	int size() const { return m_size; }

	/// A new file in the folder for the file's grid: both names made safe, numbered when the
	/// same safe names were given before.
	std::string claim(const std::string &fileName, const std::string &gridName)
	{
		// The stem drops folder and extension: grid "density" of "/shots/smoke.vdb" gives
		// "smoke.density.png".
		const std::string base = safeName(fs::path(fileName).stem().string()) + "." + safeName(gridName);
		std::string name = base + ".png";
		// insert() reports false for a name already given, and numbering starts at 2. A
		// "smoke.vdb" from another folder with the same grid gets "smoke.density-2.png". The check
		// covers names given in this run, not files already in the folder.
		for (int n = 2; !m_used.insert(name).second; ++n)
		{
			name = base + "-" + std::to_string(n) + ".png";
		}
		return (m_folder / name).string();
	}

  private:
	/// Letters, digits and a few marks; anything else (a '/', a space, a control character, a
	/// byte of a multi-byte character) becomes '_', as does a leading '.'. Kept short, so that
	/// two of them still fit in a file name.
	static std::string safeName(const std::string &name)
	{
		std::string safe;
		// Read as unsigned char because std::isalnum() is undefined for negative values, which
		// plain char can give for bytes above 127.
		for (const unsigned char c : name.substr(0, 80))
		{
			const bool kept = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '=' || c == ',' || c == '@';
			// The test against 0x80 holds even if the locale counts high bytes as letters. Each
			// byte is replaced by itself, so a character of two bytes becomes "__".
			safe += kept && c < 0x80 ? char(c) : '_';
		}
		if (safe.empty())
		{
			// A grid without a name still needs a visible part in the file name.
			return "_";
		}
		if (safe[0] == '.')
		{
			safe[0] = '_';
		}
		return safe;
	}

	fs::path m_folder;
	int m_size;
	// Kept across files, since one PreviewFolder serves the whole run and files in different
	// folders may share a stem.
	std::set<std::string> m_used;
};

/// Reads the grid and records what it holds, or why it could not be read.
void loadGrid(const OstrelVDB::VDBObject &vdb, GridReport &g)
{
	// Failures stop here and go into the report, so one damaged grid does not hide the others in
	// the file.
	try
	{
		const openvdb::GridBase::ConstPtr grid = vdb.findGrid(g.name);
		g.loadedVoxels = static_cast<int64_t>(grid->activeVoxelCount());
		// Computed from the voxels themselves, independent of the box recorded in the file, so
		// that the two can be compared.
		const openvdb::CoordBBox box = grid->evalActiveVoxelBoundingBox();
		g.loadedBox = IndexBox{box.min(), box.max()};
	}
	catch (const std::exception &e)
	{
		g.loadError = clipped(e.what());
	}
}

/// Reads the grid (unless that failed before) and writes its picture, or records why it could
/// not be read, as loadGrid() does, or why no picture was written.
void previewGrid(const OstrelVDB::VDBObject &vdb, const std::string &fileName, GridReport &g, PreviewFolder &folder)
{
	// Avoids a second attempt at the same damaged grid, and a second message about it.
	if (!g.loadError.empty())
	{
		return;
	}
	openvdb::GridBase::ConstPtr grid;
	try
	{
		grid = vdb.findGrid(g.name);
	}
	catch (const std::exception &e)
	{
		g.loadError = clipped(e.what());
		return;
	}
	try
	{
		const OstrelVDB::GridPreview preview = OstrelVDB::previewGrid(*grid, folder.size());
		// Claimed after the picture has been computed, so a grid that cannot be pictured uses up
		// no name.
		const std::string path = folder.claim(fileName, g.name);
		OstrelVDB::writePng(preview, path);
		// Set last: a path in the report means that writePng() returned without an exception.
		g.preview = path;
	}
	catch (const std::exception &e)
	{
		g.previewError = clipped(e.what());
	}
}

// Fills the report in place. Failures of the bound or of a single grid are recorded and the work
// goes on; any other exception leaves this function and main() marks the whole file as failed.
void inspect(FileReport &report, bool load, PreviewFolder *previews)
{
	const SceneInterface::Ptr root = SceneInterface::create(report.fileName, SceneInterface::Read);
	walk(*root, report.hierarchy);

	try
	{
		report.bound = root->readBound(0.0);
	}
	catch (const openvdb::Exception &e)
	{
		// A grid written without statistics has no recorded bounds; the rest is still worth seeing.
		report.boundError = clipped(e.what());
	}

	// The scene's own object, as const: descriptors and recorded metadata need no copy.
	const SceneInterface::Ptr child = root->child("vdb", SceneInterface::NullIfMissing);
	// A missing child, a missing object and an object of another type all end as a null pointer
	// after the cast, so the one check below covers the three cases.
	const Ostrel::ConstObjectPtr object = child ? child->readObject(0.0) : nullptr;
	const auto vdb = boost::dynamic_pointer_cast<const OstrelVDB::VDBObject>(object);
	if (!vdb)
	{
		throw Ostrel::Exception("the scene has no VDBObject at /vdb");
	}
	report.objectType = vdb->typeName();
	report.objectTypeId = vdb->typeId();
	report.unmodifiedFromFile = vdb->unmodifiedFromFile();
	// Taken before any grid is read. The second reading after the loop uses the same object, so
	// the difference is what reading added.
	report.memory = vdb->memoryUsage();
	report.objectHash = vdb->hash().toString();

	std::vector<std::string> names = vdb->gridNames();
	// A fixed order makes reports comparable between runs and keeps the numbers in preview names
	// stable.
	std::sort(names.begin(), names.end());
	for (const std::string &name : names)
	{
		// Added first and then completed in place through back(). The reference is not kept,
		// because the next push_back() may move the elements.
		report.grids.push_back(describeGrid(*vdb, name));
		if (load)
		{
			loadGrid(*vdb, report.grids.back());
		}
		if (previews)
		{
			// Comes after loadGrid(), so that a grid which failed there is skipped.
			previewGrid(*vdb, report.fileName, report.grids.back(), *previews);
		}
	}
	if (load)
	{
		report.memoryLoaded = vdb->memoryUsage();
	}
}

// Output

std::string textNumber(double value)
{
	// The stream's default of six significant digits hides float noise: 0.05f widened to double
	// prints as 0.05. The JSON form does not go through here.
	std::ostringstream s;
	s << value;
	return s.str();
}

template <typename V> std::string textVector(const V &v)
{
	return "(" + textNumber(v[0]) + ", " + textNumber(v[1]) + ", " + textNumber(v[2]) + ")";
}

std::string boxText(const IndexBox &box)
{
	return box.empty() ? "empty" : textVector(box.min) + " to " + textVector(box.max);
}

/// The text followed by spaces up to width, or by one space when it is as wide already.
std::string padded(const std::string &text, size_t width)
{
	// The single space keeps columns apart when the text is too long: "/vdb" at width 14 gets ten
	// spaces, a text of 14 or more gets one.
	return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

std::string trimmed(std::string text)
{
	// For a text of spaces alone, or an empty one, the search gives npos, and npos + 1 wraps to 0,
	// so everything is erased.
	text.erase(text.find_last_not_of(' ') + 1);
	return text;
}

/// A metadata value for people: strings quoted as JSON does, numbers and vectors plain.
std::string datumText(const Json &value)
{
	if (value.is_array())
	{
		std::string text;
		for (const Json &component : value)
		{
			// The first component opens the bracket and later ones add a comma, so [1, 2, 3]
			// becomes "(1, 2, 3)".
			text += (text.empty() ? "(" : ", ") + datumText(component);
		}
		return text + ")";
	}
	if (value.is_number_float())
	{
		return textNumber(value.get<double>());
	}
	// Integers print exactly, for example 1099511627776 for 2^40. Without the replace handler,
	// dump() would throw on bytes that are not UTF-8.
	return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Expects a report without an error; main() skips the others.
void printText(const FileReport &r, std::ostream &out)
{
	out << "== " << r.fileName << (r.sample ? "  (sample)" : "") << "\n";
	out << "hierarchy\n";
	for (const Location &l : r.hierarchy)
	{
		out << "  " << padded(l.path, 14) << l.type;
		if (!l.objectType.empty())
		{
			out << ", object " << l.objectType;
		}
		out << "\n";
	}
	if (!r.bound)
	{
		out << "bound           unavailable: " << r.boundError << "\n";
	}
	else if (r.bound->isEmpty())
	{
		out << "bound           empty\n";
	}
	else
	{
		out << "bound           " << textVector(r.bound->min) << " to " << textVector(r.bound->max) << "\n";
	}
	out << "object          " << r.objectType << " (type id " << r.objectTypeId << "), " << r.grids.size()
	    << (r.grids.size() == 1 ? " grid" : " grids") << (r.unmodifiedFromFile ? ", unmodified from file" : ", modified") << "\n";
	out << "memory          " << r.memory << " bytes accounted";
	if (r.memoryLoaded)
	{
		out << ", " << *r.memoryLoaded << " after loading";
	}
	out << "\n";
	out << "object hash     " << r.objectHash << "\n";

	for (const GridReport &g : r.grids)
	{
		// Written as a JSON string, so quotes and control characters in a grid's name are escaped
		// and cannot break the layout.
		out << "grid " << Json(g.name).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
		out << "  value type      " << g.valueType << "\n";
		out << "  voxel size      " << textVector(g.voxelSize) << "\n";
		out << "  index box       " << (g.recordedBox ? boxText(*g.recordedBox) + " (recorded)" : "not recorded") << "\n";
		if (g.loadedBox)
		{
			out << "                  " << boxText(*g.loadedBox) << " (loaded)\n";
		}
		out << "  active voxels   " << (g.recordedVoxels ? std::to_string(*g.recordedVoxels) + " (recorded)" : "not recorded") << "\n";
		if (g.loadedVoxels)
		{
			out << "                  " << *g.loadedVoxels << " (loaded)\n";
		}
		if (!g.loadError.empty())
		{
			out << "  not readable    " << g.loadError << "\n";
		}
		if (!g.preview.empty())
		{
			out << "  preview         " << g.preview << "\n";
		}
		if (!g.previewError.empty())
		{
			out << "  no preview      " << g.previewError << "\n";
		}
		out << "  metadata\n";
		for (const auto &[key, value] : g.metadata.items())
		{
			out << "    " << padded(key, 24) << datumText(value) << "\n";
		}
	}

	// A table with a column for each location and a row for each kind of hash. The row label below
	// takes 2 + 14 characters, which matches the 16 used here.
	std::string line = padded("scene hashes", 16);
	for (const Location &l : r.hierarchy)
	{
		line += padded(l.path, 34);
	}
	out << trimmed(line) << "\n";
	for (size_t k = 0; k < std::size(g_hashKinds); ++k)
	{
		line = "  " + padded(g_hashKinds[k].second, 14);
		for (const Location &l : r.hierarchy)
		{
			// The index is valid because walk() adds one hash for each entry of g_hashKinds, in
			// the same order.
			line += padded(l.hashes[k].second, 34);
		}
		out << trimmed(line) << "\n";
	}
}

/// {"empty": true} for an empty box, else {"empty": false, "min": [...], "max": [...]}.
Json jsonBox(const IndexBox &box)
{
	if (box.empty())
	{
		// A list of pairs that start with a string is taken by the JSON library as an object, here
		// with one member.
		return {{"empty", true}};
	}
	return {{"empty", false}, {"min", jsonVector(box.min)}, {"max", jsonVector(box.max)}};
}

Json jsonReport(const FileReport &r)
{
	// Json is the ordered variant, so members appear in the output in the order they are added
	// here.
	Json file = {{"file", r.fileName}, {"sample", r.sample}};
	// A failed file shows its name and the reason; whatever inspect() had gathered before failing
	// is left out.
	if (!r.error.empty())
	{
		file["error"] = r.error;
		return file;
	}
	Json hierarchy = Json::array();
	for (const Location &l : r.hierarchy)
	{
		Json hashes = Json::object();
		for (const auto &[kind, value] : l.hashes)
		{
			hashes[kind] = value;
		}
		hierarchy.push_back(
		    {{"path", l.path}, {"type", l.type}, {"object", l.objectType.empty() ? Json() : Json(l.objectType)}, {"hashes", hashes}});
	}
	file["hierarchy"] = hierarchy;
	if (!r.bound)
	{
		// Null, not left out, so a reader of the JSON finds "bound" for each file that was opened.
		file["bound"] = nullptr;
		file["boundError"] = r.boundError;
	}
	else if (r.bound->isEmpty())
	{
		file["bound"] = {{"empty", true}};
	}
	else
	{
		file["bound"] = {{"empty", false}, {"min", jsonVector(r.bound->min)}, {"max", jsonVector(r.bound->max)}};
	}
	Json object = {
	    {"type", r.objectType}, {"typeId", r.objectTypeId}, {"unmodifiedFromFile", r.unmodifiedFromFile}, {"memoryUsage", r.memory}};
	if (r.memoryLoaded)
	{
		object["memoryUsageLoaded"] = *r.memoryLoaded;
	}
	object["hash"] = r.objectHash;
	file["object"] = object;

	Json grids = Json::array();
	for (const GridReport &g : r.grids)
	{
		// Null for the box or the count means the file did not record it, while {"empty": true}
		// means it recorded an empty grid.
		Json grid = {{"name", g.name},
		             {"valueType", g.valueType},
		             {"voxelSize", jsonVector(g.voxelSize)},
		             {"indexBox", g.recordedBox ? jsonBox(*g.recordedBox) : Json()},
		             {"activeVoxelCount", g.recordedVoxels ? Json(*g.recordedVoxels) : Json()}};
		if (g.loadedVoxels)
		{
			grid["loadedActiveVoxelCount"] = *g.loadedVoxels;
			grid["loadedIndexBox"] = jsonBox(*g.loadedBox);
		}
		if (!g.loadError.empty())
		{
			grid["loadError"] = g.loadError;
		}
		if (!g.preview.empty())
		{
			grid["preview"] = g.preview;
		}
		if (!g.previewError.empty())
		{
			grid["previewError"] = g.previewError;
		}
		grid["metadata"] = g.metadata;
		grids.push_back(grid);
	}
	file["grids"] = grids;
	return file;
}

// The sample

/// A new folder under the temporary folder, removed with its contents when this goes.
class TemporaryFolder
{
  public:
	TemporaryFolder()
	{
		// mkdtemp() replaces the X's in place, so it needs a writable string, which afterwards
		// holds the real path.
		std::string pattern = (fs::temp_directory_path() / "ostrelvdb-inspect-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
		{
			throw Ostrel::IOException("cannot create a temporary folder from " + pattern);
		}
		m_path = pattern;
	}
	~TemporaryFolder()
	{
		// The overload with an error code does not report failures by throwing; an exception
		// leaving a destructor would end the program.
		std::error_code ignored;
		fs::remove_all(m_path, ignored);
	}
	// A copy would remove the folder while the other object still uses it.
	TemporaryFolder(const TemporaryFolder &) = delete;
	TemporaryFolder &operator=(const TemporaryFolder &) = delete;

	const fs::path &path() const { return m_path; }

  private:
	fs::path m_path;
};

/// A level-set sphere "surface" and the fog volume "density" made from it.
std::string writeSample(const fs::path &folder)
{
	// Radius 1 at voxel size 0.05 is 20 voxels from centre to surface.
	openvdb::FloatGrid::Ptr surface = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0.0f), 0.05f);
	surface->setName("surface");
	// A deep copy, because the conversion on the next line rewrites the grid in place and
	// "surface" must keep its distances.
	openvdb::FloatGrid::Ptr density = surface->deepCopy();
	openvdb::tools::sdfToFogVolume(*density);
	density->setName("density");

	const std::string fileName = (folder / "sample.vdb").string();
	openvdb::io::File file(fileName);
	file.write({surface, density});
	// Closed before returning, since the caller goes on to open the file for reading.
	file.close();
	return fileName;
}

} // namespace

int main(int argc, char **argv)
{
	bool load = false, json = false;
	std::optional<std::string> previewFolder;
	// Optional, so that "not given" differs from the default; the check after the loop needs to
	// know.
	std::optional<int> previewSize;
	std::vector<std::string> files;
	for (int i = 1; i < argc; ++i)
	{
		const std::string arg = argv[i];
		if (arg == "--help" || arg == "-h")
		{
			std::cout << g_usage;
			return 0;
		}
		else if (arg == "--load")
		{
			load = true;
		}
		else if (arg == "--json")
		{
			json = true;
		}
		else if (arg == "--preview" || arg == "--preview-size")
		{
			if (i + 1 == argc || argv[i + 1][0] == '\0')
			{
				std::cerr << g_tool << ": " << arg << " needs a value (see --help)\n";
				return 2;
			}
			const std::string value = argv[++i];
			if (arg == "--preview")
			{
				previewFolder = value;
				continue;
			}
			size_t used = 0;
			try
			{
				previewSize = std::stoi(value, &used);
			}
			catch (const std::exception &)
			{
				used = 0;
			}
			// stoi() stops at the first character it cannot use: "12px" gives used = 2 against a
			// length of 4 and is refused. After an exception used is 0 while the value is not
			// empty, so the first test already decides and the unset previewSize is not read.
			if (used != value.size() || *previewSize < 1 || *previewSize > OstrelVDB::maxPreviewSize)
			{
				std::cerr << g_tool << ": --preview-size must be a whole number from 1 to " << OstrelVDB::maxPreviewSize << ", not "
				          << clipped(value) << "\n";
				return 2;
			}
		}
		else if (arg == "--")
		{
			// Everything after "--" is a file name, even if it starts with '-'.
			files.insert(files.end(), argv + i + 1, argv + argc);
			break;
		}
		else if (arg.size() > 1 && arg[0] == '-')
		{
			std::cerr << g_tool << ": unknown option " << clipped(arg) << " (see --help)\n";
			return 2;
		}
		else
		{
			// A lone "-" also ends up here and is treated as a file name.
			files.push_back(arg);
		}
	}
	// Checked after the loop because the two options may come in either order.
	if (previewSize && !previewFolder)
	{
		std::cerr << g_tool << ": --preview-size goes with --preview DIR (see --help)\n";
		return 2;
	}
	// Registers OpenVDB's grid types, which writing the sample and reading files depend on.
	openvdb::initialize();

	std::optional<PreviewFolder> previews;
	if (previewFolder)
	{
		std::error_code error;
		// An existing folder is fine. The check that follows decides, and the error code merely
		// supplies the reason for the message.
		fs::create_directories(*previewFolder, error);
		if (!fs::is_directory(*previewFolder))
		{
			std::cerr << g_tool << ": cannot create the preview folder " << *previewFolder
			          << (error ? ": " + error.message() : std::string(": not a folder")) << "\n";
			return 1;
		}
		previews.emplace(*previewFolder, previewSize.value_or(256));
	}

	// Declared outside the try block so that the sample outlives its inspection; the folder is
	// removed when main() returns.
	std::optional<TemporaryFolder> sampleFolder;
	std::vector<FileReport> reports;
	try
	{
		if (files.empty())
		{
			sampleFolder.emplace();
			FileReport sample;
			sample.fileName = writeSample(sampleFolder->path());
			sample.sample = true;
			reports.push_back(sample);
		}
	}
	catch (const std::exception &e)
	{
		std::cerr << g_tool << ": cannot write the sample: " << clipped(e.what()) << "\n";
		return 1;
	}
	for (const std::string &file : files)
	{
		FileReport r;
		r.fileName = file;
		reports.push_back(r);
	}

	int status = 0;
	for (FileReport &r : reports)
	{
		// One try block per file, so a bad file sets the exit status and the next one is still
		// inspected.
		try
		{
			std::error_code error;
			// Gives a plain message before the scene layer is involved. With an error code, a path
			// that cannot be examined also counts as missing.
			if (!fs::exists(r.fileName, error))
			{
				throw Ostrel::IOException("no such file");
			}
			inspect(r, load, previews ? &*previews : nullptr);
		}
		catch (const std::exception &e)
		{
			r.error = clipped(e.what());
			std::cerr << g_tool << ": " << r.fileName << ": " << r.error << "\n";
			status = 1;
			continue;
		}
		// Repeats grid failures on stderr, where they are seen even if the report goes to a file.
		// previewGrid() stops at a failed read, so a grid gives at most one message.
		for (const GridReport &g : r.grids)
		{
			if (!g.loadError.empty())
			{
				std::cerr << g_tool << ": " << r.fileName << ": grid \"" << clipped(g.name) << "\": " << g.loadError << "\n";
				status = 1;
			}
			if (!g.previewError.empty())
			{
				std::cerr << g_tool << ": " << r.fileName << ": grid \"" << clipped(g.name) << "\": no preview: " << g.previewError << "\n";
				status = 1;
			}
		}
	}

	if (json)
	{
		// One document for the whole run, with failed files included, unlike the text form.
		Json document = {{"files", Json::array()}};
		for (const FileReport &r : reports)
		{
			document["files"].push_back(jsonReport(r));
		}
		// Names and messages come from files: bytes that are not UTF-8 are replaced, not fatal.
		std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
	}
	else
	{
		// Failed files were already named on stderr and are skipped here, so the blank line goes
		// between reports that are really printed.
		bool first = true;
		for (const FileReport &r : reports)
		{
			if (r.error.empty())
			{
				std::cout << (first ? "" : "\n");
				printText(r, std::cout);
				first = false;
			}
		}
	}
	// Before any exit handler: a leak checker that ends the process there must not lose the report.
	std::cout.flush();
	return status;
}
