// Builds the inspect report: opens each file through the scene layer as a host does, reports its
// hierarchy, bound, object and grid descriptors, and reads or pictures the grids when asked to.

#include "InspectReport.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Ostrel/CompoundObject.h"
#include "Ostrel/Exception.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/GridPreview.h"
#include "OstrelVDB/VDBObject.h"

#include "ContactSheet.h"
#include "PreviewFolder.h"

namespace fs = std::filesystem;
using OstrelScene::SceneInterface;

namespace OstrelVDBInspect
{

namespace
{

// Fills the report structures from .vdb files and leaves printing to others. An Inspection keeps
// the options and, when pictures are wanted, one PreviewFolder used for its files and sequences
// alike. For a file, inspect walks the scene, takes the object at /vdb and describes its grids
// from their descriptors, reading a grid only for loading or previewing. A grid's failure stays in
// that grid's report and the rest goes on, whereas a failure of the file replaces its whole report
// by the error. The complete methods then reduce these recorded errors to one answer.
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
	// A null datum fails every cast above and ends here as "<null>"; a type without a branch gives
	// its type name in the brackets.
	return "<" + std::string(datum ? datum->typeName() : "null") + ">";
}

// Appends a location before its children, so out starts with the root and each subtree follows its
// parent, in the order childNames gives.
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
	// Follows the order of g_hashKinds, as hashKinds does, so the labels line up between the two.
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
	// Without a descriptor the value type and voxel size keep their initial values, and the
	// metadata is still reported.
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
	// The box needs both corners; when either is absent or of another type, no recorded box is
	// set.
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

/// Reads the grid as the options ask (whole or clipped to their box); null, with the reason in
/// the grid's report, when it cannot be read.
openvdb::GridBase::ConstPtr readGrid(const OstrelVDB::VDBObject &vdb, const ReportOptions &options, GridReport &g)
{
	try
	{
		OstrelVDB::ReadStatistics statistics;
		openvdb::GridBase::ConstPtr grid = readForReport(vdb, g.name, options.box, &statistics);
		// readForReport passes the statistics on only for a clipped read. Without a box they stay
		// untouched, which is why they are recorded only with one.
		if (options.box)
		{
			g.boxRead = statistics;
		}
		return grid;
	}
	catch (const std::exception &e)
	{
		// Caught here so that one unreadable grid does not fail the file; inspect sees the null
		// and moves on to the next grid.
		g.loadError = clipped(e.what());
		return nullptr;
	}
}

/// Records what the grid read holds.
void recordLoaded(const openvdb::GridBase &grid, GridReport &g)
{
	g.loadedVoxels = static_cast<int64_t>(grid.activeVoxelCount());
	// For a grid without active voxels OpenVDB returns an empty box, whose minimum lies above its
	// maximum, and it is recorded like that.
	const openvdb::CoordBBox box = grid.evalActiveVoxelBoundingBox();
	g.loadedBox = IndexBox{box.min(), box.max()};
}

/// Writes the grid's picture into the folder, or records why none was written.
void writePreview(const openvdb::GridBase &grid, PreviewFolder &folder, const std::string &fileName, GridReport &g)
{
	try
	{
		// Drawn before a name is claimed, so a grid that cannot be pictured claims none. The path
		// is recorded last, so a path in the report means that writePng returned without an
		// exception.
		const OstrelVDB::GridPreview preview = OstrelVDB::previewGrid(grid, folder.size());
		const std::string path = folder.claim(fileName, g.name);
		OstrelVDB::writePng(preview, path);
		g.preview = path;
	}
	catch (const std::exception &e)
	{
		g.previewError = clipped(e.what());
	}
}

} // namespace

// With a box the grid is read clipped to it, otherwise findGrid supplies the whole grid. The
// result is never null: an absent grid becomes an exception, so callers handle it together with
// read errors. Contact sheets read through here too.
openvdb::GridBase::ConstPtr readForReport(const OstrelVDB::VDBObject &vdb, const std::string &name,
                                          const std::optional<openvdb::BBoxd> &box, OstrelVDB::ReadStatistics *statistics)
{
	openvdb::GridBase::ConstPtr grid = box ? vdb.readGrid(name, *box, statistics) : vdb.findGrid(name);
	if (!grid)
	{
		throw Ostrel::Exception("no grid \"" + clipped(name) + "\"");
	}
	return grid;
}

// A file without grids is complete if it has no error of its own. A boundError does not count
// against it, since missing recorded bounds are no failure.
bool FileReport::complete() const
{
	return error.empty() &&
	       std::all_of(grids.begin(), grids.end(), [](const GridReport &g) { return g.loadError.empty() && g.previewError.empty(); });
}

bool Report::complete() const
{
	return std::all_of(files.begin(), files.end(), [](const FileReport &f) { return f.complete(); }) &&
	       std::all_of(sequences.begin(), sequences.end(), [](const SequenceReport &s) { return s.complete(); });
}

const std::vector<std::string> &hashKinds()
{
	// Built on the first call and kept for the life of the program, so the returned reference
	// stays valid.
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
	// A message of 450 bytes becomes its first 400 followed by "... (450 bytes in all)", so the
	// result may be somewhat longer than the limit.
	const size_t limit = 400;
	if (message.size() <= limit)
	{
		return message;
	}
	return message.substr(0, limit) + "... (" + std::to_string(message.size()) + " bytes in all)";
}

Inspection::Inspection(const ReportOptions &options) : m_options(options)
{
	// m_previews stays null in this case, and the other methods take that to mean that no pictures
	// are wanted.
	if (!options.previewFolder)
	{
		return;
	}
	const std::string &folder = *options.previewFolder;
	std::error_code error;
	// The return value is no guide, as it is false for a folder that already exists. The check
	// below decides instead, and also catches a path that names something other than a folder.
	fs::create_directories(folder, error);
	if (!fs::is_directory(folder))
	{
		throw Ostrel::IOException("cannot create the preview folder " + folder +
		                          (error ? ": " + error.message() : std::string(": not a folder")));
	}
	m_previews = std::make_unique<PreviewFolder>(folder, options.previewSize);
}

// Defaulted here, where PreviewFolder is a complete type, which deleting the one held by
// m_previews requires.
Inspection::~Inspection() = default;

SequenceReport Inspection::inspectSequence(const std::string &patternOrFrameName)
{
	// Without a preview folder no grid of a sequence is read, even when load is set, so the box is
	// not reported either.
	if (!m_previews)
	{
		return OstrelVDBInspect::inspectSequence(patternOrFrameName);
	}
	// The sheets are drawn in a callback because they need the VDBSequence itself, which the
	// returned report does not give.
	return OstrelVDBInspect::inspectSequence(patternOrFrameName,
	                                         [&](const OstrelVDB::VDBSequence &sequence, SequenceReport &report)
	                                         {
		                                         report.box = m_options.box;
		                                         writeContactSheets(sequence, m_options.box, *m_previews, report);
	                                         });
}

FileReport Inspection::inspect(const std::string &fileName, bool sample)
{
	FileReport report;
	report.fileName = fileName;
	report.sample = sample;
	report.box = m_options.box;
	try
	{
		// Tested first so that a mistyped name gets this short reason instead of an error from the
		// scene layer.
		std::error_code error;
		if (!fs::exists(fileName, error))
		{
			throw Ostrel::IOException("no such file");
		}
		const SceneInterface::Ptr root = SceneInterface::create(fileName, SceneInterface::Read);
		walk(*root, report.hierarchy);

		try
		{
			// Only an OpenVDB exception is tolerated here; one of another type reaches the outer
			// handler and fails the file.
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
		// A missing child, a null object and an object of another type all end as null here and
		// share the one error below.
		const auto vdb = boost::dynamic_pointer_cast<const OstrelVDB::VDBObject>(object);
		if (!vdb)
		{
			throw Ostrel::Exception("the scene has no VDBObject at /vdb");
		}
		report.objectType = vdb->typeName();
		report.objectTypeId = vdb->typeId();
		report.unmodifiedFromFile = vdb->unmodifiedFromFile();
		// Taken before the loop reads any grid, so that memoryLoaded, taken after it, can be
		// compared with it.
		report.memory = vdb->memoryUsage();
		report.objectHash = vdb->hash().toString();

		std::vector<std::string> names = vdb->gridNames();
		// Sorted so that the order of the report, and of the pictures written, does not depend on
		// the order gridNames returns.
		std::sort(names.begin(), names.end());
		for (const std::string &name : names)
		{
			// The reference stays valid for this pass, as the vector next grows in the following
			// one.
			GridReport &g = report.grids.emplace_back(describeGrid(*vdb, name));
			if (!m_options.load && !m_previews)
			{
				continue;
			}
			// One read serves both the loaded counts and the picture. With only a preview asked
			// for, the counts are not recorded.
			if (const openvdb::GridBase::ConstPtr grid = readGrid(*vdb, m_options, g))
			{
				if (m_options.load)
				{
					recordLoaded(*grid, g);
				}
				if (m_previews)
				{
					writePreview(*grid, *m_previews, fileName, g);
				}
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

Report inspectFiles(const std::vector<std::string> &fileNames, const ReportOptions &options, const std::vector<std::string> &sequenceNames)
{
	// Throws when the preview folder cannot be used, before any file is opened; later failures are
	// kept in the reports.
	Inspection inspection(options);
	Report report;
	for (const std::string &fileName : fileNames)
	{
		report.files.push_back(inspection.inspect(fileName));
	}
	for (const std::string &name : sequenceNames)
	{
		report.sequences.push_back(inspection.inspectSequence(name));
	}
	return report;
}

} // namespace OstrelVDBInspect
