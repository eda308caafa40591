// Prints the inspect report as text and as JSON.

#include "ReportFormat.h"

#include <sstream>

namespace OstrelVDBInspect
{

namespace
{

template <typename V> Json jsonVector(const V &v)
{
	return Json::array({v[0], v[1], v[2]});
}

/// A string of the file (a name, a message) as JSON quotes it: bytes that are not UTF-8 are
/// replaced, not fatal.
std::string quoted(const std::string &text)
{
	return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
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

std::string boxText(const IndexBox &box)
{
	return box.empty() ? "empty" : textVector(box.min) + " to " + textVector(box.max);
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

/// A metadata value for people: strings quoted as JSON does, numbers and vectors plain.
std::string datumText(const Json &value)
{
	if (value.is_array())
	{
		std::string text;
		for (const Json &component : value)
		{
			text += (text.empty() ? "(" : ", ") + datumText(component);
		}
		return text + ")";
	}
	if (value.is_number_float())
	{
		return textNumber(value.get<double>());
	}
	return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// {"empty": true} for an empty box, else {"empty": false, "min": [...], "max": [...]}.
Json jsonBox(const IndexBox &box)
{
	if (box.empty())
	{
		return {{"empty", true}};
	}
	return {{"empty", false}, {"min", jsonVector(box.min)}, {"max", jsonVector(box.max)}};
}

Json jsonFile(const FileReport &r)
{
	Json file = {{"file", r.fileName}, {"sample", r.sample}};
	if (!r.error.empty())
	{
		file["error"] = r.error;
		return file;
	}
	Json hierarchy = Json::array();
	for (const LocationReport &l : r.hierarchy)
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

} // namespace

void printText(const FileReport &r, std::ostream &out)
{
	if (!r.error.empty())
	{
		return;
	}
	out << "== " << r.fileName << (r.sample ? "  (sample)" : "") << "\n";
	out << "hierarchy\n";
	for (const LocationReport &l : r.hierarchy)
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
		out << "grid " << quoted(g.name) << "\n";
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

	std::string line = padded("scene hashes", 16);
	for (const LocationReport &l : r.hierarchy)
	{
		line += padded(l.path, 34);
	}
	out << trimmed(line) << "\n";
	for (size_t k = 0; k < hashKinds().size(); ++k)
	{
		line = "  " + padded(hashKinds()[k], 14);
		for (const LocationReport &l : r.hierarchy)
		{
			line += padded(l.hashes[k].second, 34);
		}
		out << trimmed(line) << "\n";
	}
}

void printText(const Report &report, std::ostream &out)
{
	bool first = true;
	for (const FileReport &r : report.files)
	{
		if (r.error.empty())
		{
			out << (first ? "" : "\n");
			printText(r, out);
			first = false;
		}
	}
}

Json toJson(const Report &report)
{
	Json document = {{"files", Json::array()}};
	for (const FileReport &r : report.files)
	{
		document["files"].push_back(jsonFile(r));
	}
	return document;
}

std::string jsonText(const Report &report)
{
	// Names and messages come from files: bytes that are not UTF-8 are replaced, not fatal.
	return toJson(report).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace OstrelVDBInspect
