// Builds the inspect report: opens each file through the scene layer as a host does, reports its
// hierarchy, bound, object and grid descriptors, and reads or pictures the grids when asked to.

#include "InspectReport.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "Ostrel/CompoundObject.h"
#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/GridPreview.h"
#include "OstrelVDB/VDBObject.h"

namespace fs = std::filesystem;
using OstrelScene::SceneInterface;

namespace OstrelVDBInspect
{

namespace
{

const std::pair<SceneInterface::HashType, const char *> g_hashKinds[] = {
    {SceneInterface::TransformHash, "transform"},   {SceneInterface::AttributesHash, "attributes"},
    {SceneInterface::BoundHash, "bound"},           {SceneInterface::ObjectHash, "object"},
    {SceneInterface::ChildNamesHash, "childNames"}, {SceneInterface::HierarchyHash, "hierarchy"},
};

template <typename V> Json jsonVector(const V &v)
{
	return Json::array({v[0], v[1], v[2]});
}

/// A metadata member as JSON: a number, string, bool or array, or "<type>" for other kinds.
Json describeDatum(const Ostrel::Object *datum)
{
	using namespace Ostrel;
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

void walk(const SceneInterface &location, std::vector<LocationReport> &out)
{
	LocationReport l;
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

/// Reads the grid and records what it holds, or why it could not be read.
void loadGrid(const OstrelVDB::VDBObject &vdb, GridReport &g)
{
	try
	{
		const openvdb::GridBase::ConstPtr grid = vdb.findGrid(g.name);
		g.loadedVoxels = static_cast<int64_t>(grid->activeVoxelCount());
		const openvdb::CoordBBox box = grid->evalActiveVoxelBoundingBox();
		g.loadedBox = IndexBox{box.min(), box.max()};
	}
	catch (const std::exception &e)
	{
		g.loadError = clipped(e.what());
	}
}

} // namespace

/// Where the pictures go, and the names given so far.
class Inspection::PreviewFolder
{
  public:
	PreviewFolder(fs::path folder, int size) : m_folder(std::move(folder)), m_size(size) {}

	/// Reads the grid (unless that failed before) and writes its picture, or records why it could
	/// not be read, as loadGrid() does, or why no picture was written.
	void write(const OstrelVDB::VDBObject &vdb, const std::string &fileName, GridReport &g)
	{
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
			const OstrelVDB::GridPreview preview = OstrelVDB::previewGrid(*grid, m_size);
			const std::string path = claim(fileName, g.name);
			OstrelVDB::writePng(preview, path);
			g.preview = path;
		}
		catch (const std::exception &e)
		{
			g.previewError = clipped(e.what());
		}
	}

  private:
	/// A new file in the folder for the file's grid: both names made safe, numbered when the
	/// same safe names were given before.
	std::string claim(const std::string &fileName, const std::string &gridName)
	{
		const std::string base = safeName(fs::path(fileName).stem().string()) + "." + safeName(gridName);
		std::string name = base + ".png";
		for (int n = 2; !m_used.insert(name).second; ++n)
		{
			name = base + "-" + std::to_string(n) + ".png";
		}
		return (m_folder / name).string();
	}

	/// Letters, digits and a few marks; anything else (a '/', a space, a control character, a
	/// byte of a multi-byte character) becomes '_', as does a leading '.'. Kept short, so that
	/// two of them still fit in a file name.
	static std::string safeName(const std::string &name)
	{
		std::string safe;
		for (const unsigned char c : name.substr(0, 80))
		{
			const bool kept = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '=' || c == ',' || c == '@';
			safe += kept && c < 0x80 ? char(c) : '_';
		}
		if (safe.empty())
		{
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
	std::set<std::string> m_used;
};

bool FileReport::complete() const
{
	return error.empty() &&
	       std::all_of(grids.begin(), grids.end(), [](const GridReport &g) { return g.loadError.empty() && g.previewError.empty(); });
}

bool Report::complete() const
{
	return std::all_of(files.begin(), files.end(), [](const FileReport &f) { return f.complete(); });
}

const std::vector<std::string> &hashKinds()
{
	static const std::vector<std::string> kinds = []
	{
		std::vector<std::string> names;
		for (const auto &kind : g_hashKinds)
		{
			names.emplace_back(kind.second);
		}
		return names;
	}();
	return kinds;
}

std::string clipped(const std::string &message)
{
	const size_t limit = 400;
	if (message.size() <= limit)
	{
		return message;
	}
	return message.substr(0, limit) + "... (" + std::to_string(message.size()) + " bytes in all)";
}

Inspection::Inspection(const ReportOptions &options) : m_options(options)
{
	if (!options.previewFolder)
	{
		return;
	}
	const std::string &folder = *options.previewFolder;
	std::error_code error;
	fs::create_directories(folder, error);
	if (!fs::is_directory(folder))
	{
		throw Ostrel::IOException("cannot create the preview folder " + folder +
		                          (error ? ": " + error.message() : std::string(": not a folder")));
	}
	m_previews = std::make_unique<PreviewFolder>(folder, options.previewSize);
}

Inspection::~Inspection() = default;

FileReport Inspection::inspect(const std::string &fileName, bool sample)
{
	FileReport report;
	report.fileName = fileName;
	report.sample = sample;
	try
	{
		std::error_code error;
		if (!fs::exists(fileName, error))
		{
			throw Ostrel::IOException("no such file");
		}
		const SceneInterface::Ptr root = SceneInterface::create(fileName, SceneInterface::Read);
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

		std::vector<std::string> names = vdb->gridNames();
		std::sort(names.begin(), names.end());
		for (const std::string &name : names)
		{
			report.grids.push_back(describeGrid(*vdb, name));
			if (m_options.load)
			{
				loadGrid(*vdb, report.grids.back());
			}
			if (m_previews)
			{
				m_previews->write(*vdb, fileName, report.grids.back());
			}
		}
		if (m_options.load)
		{
			report.memoryLoaded = vdb->memoryUsage();
		}
	}
	catch (const std::exception &e)
	{
		// Only what the file is and why it failed: nothing half-read is reported.
		FileReport failed;
		failed.fileName = fileName;
		failed.sample = sample;
		failed.error = clipped(e.what());
		return failed;
	}
	return report;
}

Report inspectFiles(const std::vector<std::string> &fileNames, const ReportOptions &options)
{
	Inspection inspection(options);
	Report report;
	for (const std::string &fileName : fileNames)
	{
		report.files.push_back(inspection.inspect(fileName));
	}
	return report;
}

} // namespace OstrelVDBInspect
