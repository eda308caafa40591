// ostrelvdb-inspect: opens .vdb files through the scene layer, as a host does once the OstrelVDB
// plug-in is loaded, and reports what a volume cache holds without reading its voxels.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include "Ostrel/CompoundObject.h"
#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/LoadLibrary.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"

namespace fs = std::filesystem;
using OstrelScene::SceneInterface;

namespace
{

const char *const g_usage = R"(usage: ostrelvdb-inspect [--load] [--json] [FILE.vdb ...]

Opens each file through the scene layer with the OstrelVDB plug-in and prints its hierarchy,
bound, object, grids (name, value type, voxel size, recorded index box and active voxel count),
each grid's metadata, the memory accounted and the object's and scene's hashes. Nothing but the
grid descriptors is read unless --load is given. Without a file, a sample with a level-set
sphere and a fog volume is written to a new temporary folder and inspected.

  --load    also read each grid and report its real active voxel count and index box
  --json    print one JSON document instead of text
  --help    print this help

The plug-in is the libOstrelVDB next to the tool's own library folder, or the file named by
OSTRELVDB_PLUGIN_PATH. Exit status: 0 when every file was inspected, 1 when one could not be,
2 for a bad command line or a plug-in that cannot be loaded.
)";

const char *const g_tool = "ostrelvdb-inspect";

// Report values

struct Field
{
	std::string name;
	std::string text; // for people
	std::string json; // a JSON value
};

std::string jsonString(const std::string &s)
{
	std::string out = "\"";
	for (const unsigned char c : s)
	{
		switch (c)
		{
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20 || c == 0x7f)
			{
				char buffer[8];
				std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
				out += buffer;
			}
			else
			{
				out += static_cast<char>(c);
			}
		}
	}
	return out + "\"";
}

std::string jsonNumber(double value)
{
	if (!std::isfinite(value))
	{
		return "null"; // JSON has no infinities
	}
	char buffer[32];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

std::string textNumber(double value)
{
	std::ostringstream s;
	s << value;
	return s.str();
}

template <typename V> std::string textVector(const V &v)
{
	return "(" + textNumber(v[0]) + ", " + textNumber(v[1]) + ", " + textNumber(v[2]) + ")";
}

template <typename V> std::string jsonVector(const V &v)
{
	return "[" + jsonNumber(v[0]) + ", " + jsonNumber(v[1]) + ", " + jsonNumber(v[2]) + "]";
}

/// A metadata member as text and as JSON.
Field describeDatum(const std::string &name, const Ostrel::Object *datum)
{
	using namespace Ostrel;
	if (const auto *s = dynamic_cast<const StringData *>(datum))
	{
		return {name, jsonString(s->readable()), jsonString(s->readable())};
	}
	if (const auto *b = dynamic_cast<const BoolData *>(datum))
	{
		const char *value = b->readable() ? "true" : "false";
		return {name, value, value};
	}
	if (const auto *i = dynamic_cast<const IntData *>(datum))
	{
		return {name, std::to_string(i->readable()), std::to_string(i->readable())};
	}
	if (const auto *i = dynamic_cast<const Int64Data *>(datum))
	{
		return {name, std::to_string(i->readable()), std::to_string(i->readable())};
	}
	if (const auto *f = dynamic_cast<const FloatData *>(datum))
	{
		return {name, textNumber(f->readable()), jsonNumber(f->readable())};
	}
	if (const auto *d = dynamic_cast<const DoubleData *>(datum))
	{
		return {name, textNumber(d->readable()), jsonNumber(d->readable())};
	}
	if (const auto *v = dynamic_cast<const V3iData *>(datum))
	{
		return {name, textVector(v->readable()), jsonVector(v->readable())};
	}
	const std::string type = datum ? datum->typeName() : "null";
	return {name, "<" + type + ">", jsonString("<" + type + ">")};
}

struct Location
{
	std::string path;
	std::string type;
	std::string objectType; // empty when the location has no object
	std::vector<std::pair<std::string, std::string>> hashes;
};

struct GridReport
{
	std::string name;
	std::string valueType;
	openvdb::Vec3d voxelSize;
	std::optional<Imath::V3i> recordedMin, recordedMax;
	std::optional<int64_t> recordedVoxels;
	std::optional<openvdb::CoordBBox> loadedBox;
	std::optional<int64_t> loadedVoxels;
	std::vector<Field> metadata;
};

struct FileReport
{
	std::string fileName;
	bool sample = false;
	std::string error;
	std::vector<Location> hierarchy;
	std::optional<Imath::Box3d> bound;
	std::string boundError;
	std::string objectType;
	unsigned objectTypeId = 0;
	bool unmodifiedFromFile = false;
	size_t memory = 0;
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

/// Value type and voxel size of each grid, from the file's descriptors: VDBObject keeps the
/// descriptor grids to itself, and reading the grids for them would defeat a metadata-only look.
std::vector<std::pair<std::string, openvdb::GridBase::ConstPtr>> readDescriptors(const std::string &fileName)
{
	openvdb::io::File file(fileName);
	file.setCopyMaxBytes(0);
	file.open(true);
	std::vector<std::pair<std::string, openvdb::GridBase::ConstPtr>> result;
	const openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
	for (const openvdb::GridBase::Ptr &grid : *grids)
	{
		result.emplace_back(grid->getName(), grid);
	}
	file.close();
	return result;
}

void inspect(FileReport &report, bool load)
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
		report.boundError = e.what();
	}

	const SceneInterface::Ptr child = root->child("vdb", SceneInterface::NullIfMissing);
	const Ostrel::ConstObjectPtr object = child ? child->readObject(0.0) : nullptr;
	const auto vdb = boost::dynamic_pointer_cast<const OstrelVDB::VDBObject>(object);
	if (!vdb)
	{
		throw Ostrel::Exception("the scene has no VDBObject at /vdb");
	}
	report.objectType = vdb->typeName();
	report.objectTypeId = vdb->typeId();
	report.unmodifiedFromFile = vdb->unmodifiedFromFile();
	report.memory = vdb->memoryUsage();
	report.objectHash = vdb->hash().toString();

	// The scene hands its object out as const; metadata() is called on a copy, which shares
	// the grids and the open file and, being unchanged, reads nothing.
	const OstrelVDB::VDBObjectPtr copy = vdb->copy();
	const auto descriptors = readDescriptors(report.fileName);

	std::vector<std::string> names = vdb->gridNames();
	std::sort(names.begin(), names.end());
	for (const std::string &name : names)
	{
		GridReport g;
		g.name = name;
		// Of several grids with one name the object keeps the last, so look from the end.
		const auto d = std::find_if(descriptors.rbegin(), descriptors.rend(), [&](const auto &entry) { return entry.first == name; });
		if (d != descriptors.rend())
		{
			g.valueType = d->second->valueType();
			g.voxelSize = d->second->voxelSize();
		}
		const Ostrel::CompoundObjectPtr metadata = copy->metadata(name);
		for (const auto &[key, value] : metadata->members())
		{
			g.metadata.push_back(describeDatum(key.string(), value.get()));
		}
		if (const auto *min = metadata->member<Ostrel::V3iData>("file_bbox_min"))
		{
			g.recordedMin = min->readable();
		}
		if (const auto *max = metadata->member<Ostrel::V3iData>("file_bbox_max"))
		{
			g.recordedMax = max->readable();
		}
		if (const auto *count = metadata->member<Ostrel::Int64Data>("file_voxel_count"))
		{
			g.recordedVoxels = count->readable();
		}
		if (load)
		{
			const openvdb::GridBase::ConstPtr grid = vdb->findGrid(name);
			g.valueType = grid->valueType();
			g.voxelSize = grid->voxelSize();
			g.loadedVoxels = static_cast<int64_t>(grid->activeVoxelCount());
			g.loadedBox = grid->evalActiveVoxelBoundingBox();
		}
		report.grids.push_back(g);
	}
	if (load)
	{
		report.memoryLoaded = vdb->memoryUsage();
	}
}

// Output

std::string boxText(const Imath::V3i &min, const Imath::V3i &max)
{
	return textVector(min) + " to " + textVector(max);
}

/// The text followed by spaces up to width, or by one space when it is as wide already.
std::string padded(const std::string &text, size_t width)
{
	return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

std::string trimmed(std::string text)
{
	text.erase(text.find_last_not_of(' ') + 1);
	return text;
}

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
	if (r.bound)
	{
		out << "bound           " << textVector(r.bound->min) << " to " << textVector(r.bound->max)
		    << (r.bound->isEmpty() ? "  (empty)" : "") << "\n";
	}
	else
	{
		out << "bound           unavailable: " << r.boundError << "\n";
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
		out << "grid " << jsonString(g.name) << "\n";
		out << "  value type      " << g.valueType << "\n";
		out << "  voxel size      " << textVector(g.voxelSize) << "\n";
		out << "  index box       "
		    << (g.recordedMin && g.recordedMax ? boxText(*g.recordedMin, *g.recordedMax) + " (recorded)" : "not recorded") << "\n";
		if (g.loadedBox)
		{
			const openvdb::Coord &min = g.loadedBox->min(), &max = g.loadedBox->max();
			out << "                  "
			    << (g.loadedBox->empty() ? std::string("empty")
			                             : boxText(Imath::V3i(min.x(), min.y(), min.z()), Imath::V3i(max.x(), max.y(), max.z())))
			    << " (loaded)\n";
		}
		out << "  active voxels   " << (g.recordedVoxels ? std::to_string(*g.recordedVoxels) + " (recorded)" : "not recorded") << "\n";
		if (g.loadedVoxels)
		{
			out << "                  " << *g.loadedVoxels << " (loaded)\n";
		}
		out << "  metadata\n";
		for (const Field &f : g.metadata)
		{
			out << "    " << padded(f.name, 24) << f.text << "\n";
		}
	}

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
			line += padded(l.hashes[k].second, 34);
		}
		out << trimmed(line) << "\n";
	}
}

void printJson(const FileReport &r, std::ostream &out)
{
	out << "    {\n      \"file\": " << jsonString(r.fileName) << ",\n      \"sample\": " << (r.sample ? "true" : "false");
	if (!r.error.empty())
	{
		out << ",\n      \"error\": " << jsonString(r.error) << "\n    }";
		return;
	}
	out << ",\n      \"hierarchy\": [";
	for (size_t i = 0; i < r.hierarchy.size(); ++i)
	{
		const Location &l = r.hierarchy[i];
		out << (i ? "," : "") << "\n        {\"path\": " << jsonString(l.path) << ", \"type\": " << jsonString(l.type)
		    << ", \"object\": " << (l.objectType.empty() ? "null" : jsonString(l.objectType)) << ", \"hashes\": {";
		for (size_t k = 0; k < l.hashes.size(); ++k)
		{
			out << (k ? ", " : "") << jsonString(l.hashes[k].first) << ": " << jsonString(l.hashes[k].second);
		}
		out << "}}";
	}
	out << "\n      ],\n      \"bound\": ";
	if (r.bound)
	{
		out << "{\"min\": " << jsonVector(r.bound->min) << ", \"max\": " << jsonVector(r.bound->max) << "}";
	}
	else
	{
		out << "null,\n      \"boundError\": " << jsonString(r.boundError);
	}
	out << ",\n      \"object\": {\"type\": " << jsonString(r.objectType) << ", \"typeId\": " << r.objectTypeId
	    << ", \"unmodifiedFromFile\": " << (r.unmodifiedFromFile ? "true" : "false") << ", \"memoryUsage\": " << r.memory;
	if (r.memoryLoaded)
	{
		out << ", \"memoryUsageLoaded\": " << *r.memoryLoaded;
	}
	out << ", \"hash\": " << jsonString(r.objectHash) << "},\n      \"grids\": [";
	for (size_t i = 0; i < r.grids.size(); ++i)
	{
		const GridReport &g = r.grids[i];
		out << (i ? "," : "") << "\n        {\"name\": " << jsonString(g.name) << ", \"valueType\": " << jsonString(g.valueType)
		    << ", \"voxelSize\": " << jsonVector(g.voxelSize) << ", \"indexBox\": ";
		if (g.recordedMin && g.recordedMax)
		{
			out << "{\"min\": " << jsonVector(*g.recordedMin) << ", \"max\": " << jsonVector(*g.recordedMax) << "}";
		}
		else
		{
			out << "null";
		}
		out << ", \"activeVoxelCount\": " << (g.recordedVoxels ? std::to_string(*g.recordedVoxels) : "null");
		if (g.loadedVoxels)
		{
			out << ", \"loadedActiveVoxelCount\": " << *g.loadedVoxels << ", \"loadedIndexBox\": ";
			if (g.loadedBox->empty())
			{
				out << "null";
			}
			else
			{
				out << "{\"min\": " << jsonVector(g.loadedBox->min()) << ", \"max\": " << jsonVector(g.loadedBox->max()) << "}";
			}
		}
		out << ",\n         \"metadata\": {";
		for (size_t m = 0; m < g.metadata.size(); ++m)
		{
			out << (m ? ", " : "") << jsonString(g.metadata[m].name) << ": " << g.metadata[m].json;
		}
		out << "}}";
	}
	out << "\n      ]\n    }";
}

// The plug-in and the sample

std::string pluginPath()
{
	if (const char *path = std::getenv("OSTRELVDB_PLUGIN_PATH"); path && *path)
	{
		return path;
	}
	std::error_code error;
	const fs::path self = fs::read_symlink("/proc/self/exe", error);
	if (!error)
	{
		// Installed, bin/ostrelvdb-inspect beside lib/; then the build tree, wherever it was moved.
		for (const char *folder : {OSTRELVDB_INSTALLED_LIB_DIR, OSTRELVDB_BUILD_LIB_DIR})
		{
			const fs::path candidate = self.parent_path() / folder / OSTRELVDB_PLUGIN_FILE_NAME;
			if (fs::exists(candidate, error))
			{
				return candidate.lexically_normal().string();
			}
		}
	}
	return OSTRELVDB_BUILD_PLUGIN;
}

/// Loads the plug-in as a host does. The tool also links the plug-in, because it calls
/// VDBObject's own members; so the library must be the very file it is linked with, since a
/// second copy would register its types again and abort the process at load.
void loadPlugin(const std::string &path)
{
	void *loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (!loaded)
	{
		if (!fs::exists(path))
		{
			throw Ostrel::IOException("no plug-in at \"" + path + "\"");
		}
		throw Ostrel::IOException("\"" + path + "\" is not the OstrelVDB plug-in this tool is built with");
	}
	::dlclose(loaded);
	Ostrel::loadLibrary(path);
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

} // namespace

int main(int argc, char **argv)
{
	bool load = false, json = false;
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
		else if (arg == "--")
		{
			files.insert(files.end(), argv + i + 1, argv + argc);
			break;
		}
		else if (arg.size() > 1 && arg[0] == '-')
		{
			std::cerr << g_tool << ": unknown option " << arg << " (see --help)\n";
			return 2;
		}
		else
		{
			files.push_back(arg);
		}
	}

	const std::string plugin = pluginPath();
	try
	{
		loadPlugin(plugin);
	}
	catch (const std::exception &e)
	{
		std::cerr << g_tool << ": cannot load the plug-in: " << e.what() << "\n";
		return 2;
	}
	openvdb::initialize();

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
		std::cerr << g_tool << ": cannot write the sample: " << e.what() << "\n";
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
		try
		{
			std::error_code error;
			if (!fs::exists(r.fileName, error))
			{
				throw Ostrel::IOException("no such file");
			}
			inspect(r, load);
		}
		catch (const std::exception &e)
		{
			r.error = e.what();
			std::cerr << g_tool << ": " << r.fileName << ": " << r.error << "\n";
			status = 1;
		}
	}

	if (json)
	{
		std::cout << "{\n  \"plugin\": " << jsonString(plugin) << ",\n  \"files\": [";
		for (size_t i = 0; i < reports.size(); ++i)
		{
			std::cout << (i ? ",\n" : "\n");
			printJson(reports[i], std::cout);
		}
		std::cout << "\n  ]\n}\n";
	}
	else
	{
		std::cout << "plug-in " << plugin << "\n";
		for (const FileReport &r : reports)
		{
			if (r.error.empty())
			{
				std::cout << "\n";
				printText(r, std::cout);
			}
		}
	}
	return status;
}
