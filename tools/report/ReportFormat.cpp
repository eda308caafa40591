// Prints the inspect report as text and as JSON.

#include "ReportFormat.h"

#include <sstream>

namespace OstrelVDBInspect
{

namespace
{

// Turns finished reports into readable text or one JSON document; no grid is read here. The
// printText() and toJson() overloads for a whole report walk the files first and then the
// sequences, handing each to its own printer or converter. Text leaves out a file or sequence that
// has an error, while JSON keeps it with its name and error. Both rely on how the report was
// built: a sequence without an error has at least one frame, lists are in frame order, and each
// location's hashes stand in the order of hashKinds().
template <typename V> Json jsonVector(const V &v)
{
	return Json::array({v[0], v[1], v[2]});
}

/// A string of the file (a name, a message) as JSON quotes it: bytes that are not UTF-8 are
/// replaced, not fatal.
std::string quoted(const std::string &text)
{
	// The -1 keeps the result on one line, and JSON escapes line breaks and control characters, so
	// a grid name cannot break the layout of the text report.
	return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string textNumber(double value)
{
	// The default stream format gives at most six significant digits: 0.1 stays "0.1" and
	// 1234567.0 becomes "1.23457e+06". The JSON output does not pass through here and keeps the
	// whole double.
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
	// Emptiness is tested first because an empty grid's recorded corners are INT_MAX and INT_MIN,
	// which would read as real coordinates.
	return box.empty() ? "empty" : textVector(box.min) + " to " + textVector(box.max);
}

/// The text followed by spaces up to width, or by one space when it is as wide already.
std::string padded(const std::string &text, size_t width)
{
	// Width counts bytes, not characters. The one space after an overlong text keeps it apart from
	// the next column, at the price of shifting the rest of that row.
	return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

std::string trimmed(std::string text)
{
	// For a text of spaces alone find_last_not_of() gives npos, and npos + 1 wraps to 0, so the
	// whole text is erased.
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
			// The first component brings the opening parenthesis and later ones the comma, so [1,
			// 2.5, 3] becomes "(1, 2.5, 3)". The recursion gives components the same number format
			// as single values.
			text += (text.empty() ? "(" : ", ") + datumText(component);
		}
		return text + ")";
	}
	// Floats do not go to dump(), which writes enough digits to restore the double: a float 0.1
	// widened to double would show as 0.10000000149011612.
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
		// The corners are left out on purpose of the format: a reader must look at "empty" before
		// asking for "min" and "max".
		return {{"empty", true}};
	}
	return {{"empty", false}, {"min", jsonVector(box.min)}, {"max", jsonVector(box.max)}};
}

std::string worldBoxText(const Imath::Box3d &box)
{
	return box.isEmpty() ? "empty" : textVector(box.min) + " to " + textVector(box.max);
}

Json jsonWorldBox(const Imath::Box3d &box)
{
	if (box.isEmpty())
	{
		return {{"empty", true}};
	}
	return {{"empty", false}, {"min", jsonVector(box.min)}, {"max", jsonVector(box.max)}};
}

/// Frame numbers with each run of consecutive ones written as "first to last".
std::string framesText(const std::vector<int> &frames)
{
	std::string text;
	for (size_t i = 0; i < frames.size();)
	{
		// Extends the run while the next frame is exactly one higher, so the input must be in
		// ascending order. For 3, 4, 5, 9 the first pass stops at 5 and writes "3 to 5", the
		// second writes "9", giving "3 to 5, 9".
		size_t last = i;
		while (last + 1 < frames.size() && frames[last + 1] == frames[last] + 1)
		{
			++last;
		}
		text += (text.empty() ? "" : ", ") + std::to_string(frames[i]);
		if (last > i)
		{
			text += " to " + std::to_string(frames[last]);
		}
		// Continues after the run; a frame standing alone has last equal to i, so this still moves
		// forward by one.
		i = last + 1;
	}
	return text;
}

/// A box as given on the command line, which need not be sorted: its two corners.
Json jsonGivenBox(const openvdb::BBoxd &box)
{
	// The corners are written as given, without swapping them into order; "sorted" false tells the
	// reader that the box clipped nothing.
	return {{"min", jsonVector(box.min())}, {"max", jsonVector(box.max())}, {"sorted", box.isSorted()}};
}

std::string givenBoxText(const openvdb::BBoxd &box)
{
	return textVector(box.min()) + " to " + textVector(box.max()) + (box.isSorted() ? "" : " (not sorted: clips nothing)");
}

Json jsonReadStatistics(const OstrelVDB::ReadStatistics &s)
{
	return {{"bytesRead", s.bytesRead},        {"topologyBytes", s.topologyBytes},
	        {"tableBytes", s.tableBytes},      {"leafBufferBytes", s.leafBufferBytes},
	        {"leavesRead", s.leavesRead},      {"leaves", s.leaves},
	        {"wholeTreeRead", s.wholeTreeRead}};
}

std::string readStatisticsText(const OstrelVDB::ReadStatistics &s)
{
	return std::to_string(s.bytesRead) + " bytes (topology " + std::to_string(s.topologyBytes) + ", table " + std::to_string(s.tableBytes) +
	       ", leaf buffers " + std::to_string(s.leafBufferBytes) + "), " + std::to_string(s.leavesRead) + " of " +
	       std::to_string(s.leaves) + " leaves" + (s.wholeTreeRead ? ", whole tree" : "");
}

Json jsonSheet(const ContactSheetReport &sheet)
{
	// Holds all marks, whether the frame was missing, damaged or failed while the sheet was made;
	// "why" tells them apart.
	Json crossed = Json::array();
	for (const SheetMark &m : sheet.marks)
	{
		crossed.push_back({{"frame", m.frame}, {"why", m.why}});
	}
	Json j = Json::object();
	// An empty file name is what marks a sheet that was not written. The crossed frames and the
	// bytes read are reported in either case.
	if (sheet.file.empty())
	{
		j["error"] = sheet.error;
	}
	else
	{
		j["file"] = sheet.file;
		j["columns"] = sheet.columns;
		j["cell"] = Json::array({sheet.cellWidth, sheet.cellHeight});
	}
	j["crossed"] = crossed;
	if (sheet.bytesRead)
	{
		j["bytesRead"] = *sheet.bytesRead;
	}
	return j;
}

void printSheet(const ContactSheetReport &sheet, std::ostream &out)
{
	if (sheet.file.empty())
	{
		out << "  no sheet        " << sheet.error << "\n";
	}
	else
	{
		out << "  contact sheet   " << sheet.file << " (" << sheet.columns << " columns of " << sheet.cellWidth << " by "
		    << sheet.cellHeight << " pixels)\n";
	}
	if (sheet.bytesRead)
	{
		out << "  read in box     " << *sheet.bytesRead << " bytes\n";
	}
	std::vector<int> crossed;
	for (const SheetMark &m : sheet.marks)
	{
		crossed.push_back(m.frame);
		// Only failures of the sheet itself get a line with their reason, since printText() lists
		// the sequence's missing and damaged frames above. The "crossed out" line below still
		// counts all marks.
		if (m.failed)
		{
			out << "  not pictured    " << m.frame << ": " << m.why << "\n";
		}
	}
	if (!crossed.empty())
	{
		out << "  crossed out     " << framesText(crossed) << "\n";
	}
}

Json jsonFile(const FileReport &r)
{
	Json file = {{"file", r.fileName}, {"sample", r.sample}};
	// A file with an error has nothing else filled in, so the remaining keys are omitted rather
	// than written with default values.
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
		// A default Json is null, so a location without an object has "object": null instead of an
		// empty string.
		hierarchy.push_back(
		    {{"path", l.path}, {"type", l.type}, {"object", l.objectType.empty() ? Json() : Json(l.objectType)}, {"hashes", hashes}});
	}
	file["hierarchy"] = hierarchy;
	if (r.box)
	{
		file["box"] = jsonGivenBox(*r.box);
	}
	if (!r.bound)
	{
		// The key stays present as null, so readers can test "bound" itself and then find the
		// reason in "boundError".
		file["bound"] = nullptr;
		file["boundError"] = r.boundError;
	}
	else
	{
		file["bound"] = jsonWorldBox(*r.bound);
	}
	Json object = {
	    {"type", r.objectType}, {"typeId", r.objectTypeId}, {"unmodifiedFromFile", r.unmodifiedFromFile}, {"memoryUsage", r.memory}};
	if (r.memoryLoaded)
	{
		object["memoryUsageLoaded"] = *r.memoryLoaded;
	}
	// Added after the optional loaded memory because ordered_json keeps keys in the order of
	// insertion, which is the order they are printed in.
	object["hash"] = r.objectHash;
	file["object"] = object;

	Json grids = Json::array();
	for (const GridReport &g : r.grids)
	{
		// What the file does not record is written as null. The keys added below are left out
		// instead when there is nothing to tell, so a missing "loadedActiveVoxelCount" differs
		// from a null "activeVoxelCount".
		Json grid = {{"name", g.name},
		             {"valueType", g.valueType},
		             {"voxelSize", jsonVector(g.voxelSize)},
		             {"indexBox", g.recordedBox ? jsonBox(*g.recordedBox) : Json()},
		             {"activeVoxelCount", g.recordedVoxels ? Json(*g.recordedVoxels) : Json()}};
		// The loaded count stands for both loaded values: whoever sets loadedVoxels must set
		// loadedBox too, as it is dereferenced here without its own test.
		if (g.loadedVoxels)
		{
			grid["loadedActiveVoxelCount"] = *g.loadedVoxels;
			grid["loadedIndexBox"] = jsonBox(*g.loadedBox);
		}
		if (g.boxRead)
		{
			grid["boxRead"] = jsonReadStatistics(*g.boxRead);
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

std::string changeText(const GridChange &c)
{
	// Both sides are empty for "appears" and "vanishes", which need no values.
	if (c.from.empty() && c.to.empty())
	{
		return c.what;
	}
	// One empty side means a class that is not recorded: "class" from "" to "fog volume" reads
	// "class not recorded to fog volume".
	const auto named = [](const std::string &value) { return value.empty() ? std::string("not recorded") : value; };
	return c.what + " " + named(c.from) + " to " + named(c.to);
}

/// The grid's rows over every frame found (and one row for each run of missing frames): its
/// recorded active voxel count and index box, or why it has none there.
void printGridTable(const SequenceReport &s, const SequenceGridReport &g, std::ostream &out)
{
	out << "  " << padded("frame", 10) << padded("active voxels", 16) << "index box\n";
	// The next entry of g.frames to match. Both lists are in frame order, so one pass pairs them,
	// and this moves only when a row uses its entry.
	size_t held = 0;
	for (size_t i = 0; i < s.frames.size(); ++i)
	{
		const SequenceFrameReport &f = s.frames[i];
		// Files exist for both neighbours, so a jump of more than one between them is a run of
		// missing frames. From frame 2 to frame 5, first is 3 and last is 4, giving one row "3 to
		// 4".
		if (i > 0 && f.frame > s.frames[i - 1].frame + 1)
		{
			const int first = s.frames[i - 1].frame + 1, last = f.frame - 1;
			out << "  " << padded(first == last ? std::to_string(first) : std::to_string(first) + " to " + std::to_string(last), 10)
			    << "missing\n";
		}
		std::string row = "  " + padded(std::to_string(f.frame), 10);
		// A damaged frame was not read and so has no entry in g.frames; held stays where it is.
		if (!f.error.empty())
		{
			row += "damaged";
		}
		else if (held < g.frames.size() && g.frames[held].frame == f.frame)
		{
			const SequenceGridFrame &gf = g.frames[held++];
			row += padded(gf.recordedVoxels ? std::to_string(*gf.recordedVoxels) : "not recorded", 16);
			row += gf.recordedBox ? boxText(*gf.recordedBox) : "not recorded";
		}
		else
		{
			row += "absent";
		}
		out << row << "\n";
	}
}

Json jsonSequence(const SequenceReport &s)
{
	Json sequence = {{"pattern", s.pattern}};
	if (!s.error.empty())
	{
		sequence["error"] = s.error;
		return sequence;
	}
	// front() and back() need a frame to exist, which holds once the error case has returned
	// above.
	sequence["firstFrame"] = s.frames.front().frame;
	sequence["lastFrame"] = s.frames.back().frame;
	sequence["missing"] = s.missing;
	// Repeats the numbers of the frames that carry an error, so a reader can list them without
	// walking "frames".
	Json damaged = Json::array();
	Json frames = Json::array();
	for (const SequenceFrameReport &f : s.frames)
	{
		Json frame = {{"frame", f.frame}, {"file", f.fileName}};
		if (!f.error.empty())
		{
			frame["error"] = f.error;
			damaged.push_back(f.frame);
		}
		else
		{
			// Null here means the frame was read but its grids record no bound; a damaged frame
			// has "error" and no "bound" key.
			frame["bound"] = f.bound ? jsonWorldBox(*f.bound) : Json();
		}
		frames.push_back(frame);
	}
	sequence["damaged"] = damaged;
	sequence["bound"] = s.bound ? jsonWorldBox(*s.bound) : Json();
	if (!s.bound)
	{
		sequence["boundError"] = s.boundError;
	}
	sequence["frames"] = frames;
	Json grids = Json::array();
	for (const SequenceGridReport &g : s.grids)
	{
		Json changes = Json::array();
		for (const GridChange &c : g.changes)
		{
			Json change = {{"frame", c.frame}, {"change", c.what}};
			// One side is enough to write both, so a class that was not recorded shows as an empty
			// string beside the other value.
			if (!c.from.empty() || !c.to.empty())
			{
				change["from"] = c.from;
				change["to"] = c.to;
			}
			changes.push_back(change);
		}
		// Holds only the read frames with this grid; a frame where it is absent has no entry.
		Json held = Json::array();
		for (const SequenceGridFrame &f : g.frames)
		{
			held.push_back({{"frame", f.frame},
			                {"valueType", f.valueType},
			                {"class", f.gridClass},
			                {"voxelSize", jsonVector(f.voxelSize)},
			                {"indexBox", f.recordedBox ? jsonBox(*f.recordedBox) : Json()},
			                {"activeVoxelCount", f.recordedVoxels ? Json(*f.recordedVoxels) : Json()}});
		}
		Json grid = {{"name", g.name}, {"changes", changes}, {"frames", held}};
		if (g.sheet)
		{
			grid["sheet"] = jsonSheet(*g.sheet);
		}
		grids.push_back(grid);
	}
	if (s.box)
	{
		sequence["box"] = jsonGivenBox(*s.box);
	}
	sequence["grids"] = grids;
	return sequence;
}

} // namespace

void printText(const FileReport &r, std::ostream &out)
{
	// Prints nothing at all for a failed file, so a caller that wants its error shown must print
	// it separately.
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
	else
	{
		out << "bound           " << worldBoxText(*r.bound) << "\n";
	}
	// The grid count comes from the list printed below, so the two agree.
	out << "object          " << r.objectType << " (type id " << r.objectTypeId << "), " << r.grids.size()
	    << (r.grids.size() == 1 ? " grid" : " grids") << (r.unmodifiedFromFile ? ", unmodified from file" : ", modified") << "\n";
	out << "memory          " << r.memory << " bytes accounted";
	if (r.memoryLoaded)
	{
		out << ", " << *r.memoryLoaded << " after loading";
	}
	out << "\n";
	out << "object hash     " << r.objectHash << "\n";
	if (r.box)
	{
		out << "box             " << givenBoxText(*r.box) << " (world space)\n";
	}

	for (const GridReport &g : r.grids)
	{
		out << "grid " << quoted(g.name) << "\n";
		out << "  value type      " << g.valueType << "\n";
		out << "  voxel size      " << textVector(g.voxelSize) << "\n";
		out << "  index box       " << (g.recordedBox ? boxText(*g.recordedBox) + " (recorded)" : "not recorded") << "\n";
		// The loaded box has its own row under the recorded one, with the label column blank, so
		// that a difference between them stands out.
		if (g.loadedBox)
		{
			out << "                  " << boxText(*g.loadedBox) << " (loaded)\n";
		}
		out << "  active voxels   " << (g.recordedVoxels ? std::to_string(*g.recordedVoxels) + " (recorded)" : "not recorded") << "\n";
		if (g.loadedVoxels)
		{
			out << "                  " << *g.loadedVoxels << " (loaded)\n";
		}
		if (g.boxRead)
		{
			out << "  read in box     " << readStatisticsText(*g.boxRead) << "\n";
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
		// Metadata is an ordered_json, so its members come out in the file's order, not by name.
		for (const auto &[key, value] : g.metadata.items())
		{
			out << "    " << padded(key, 24) << datumText(value) << "\n";
		}
	}

	// The first column is 16 wide to match the two spaces and 14 characters that start each hash
	// row below; the location columns are 34 wide in both.
	std::string line = padded("scene hashes", 16);
	for (const LocationReport &l : r.hierarchy)
	{
		line += padded(l.path, 34);
	}
	// Trimmed because padding the last column would leave spaces at the end of the line.
	out << trimmed(line) << "\n";
	for (size_t k = 0; k < hashKinds().size(); ++k)
	{
		line = "  " + padded(hashKinds()[k], 14);
		for (const LocationReport &l : r.hierarchy)
		{
			// Hashes are picked by position, not by name, so each location must hold one entry per
			// hash kind in the order of hashKinds().
			line += padded(l.hashes[k].second, 34);
		}
		out << trimmed(line) << "\n";
	}
}

void printText(const SequenceReport &s, std::ostream &out)
{
	if (!s.error.empty())
	{
		return;
	}
	// Damaged files are also part of s.frames.size(): frames 1, 2 and 4 with 2 damaged print as "1
	// to 4: 3 files, 1 missing, 1 damaged".
	size_t damaged = 0;
	for (const SequenceFrameReport &f : s.frames)
	{
		damaged += f.error.empty() ? 0 : 1;
	}
	out << "== sequence " << s.pattern << "\n";
	out << "frames          " << s.frames.front().frame << " to " << s.frames.back().frame << ": " << s.frames.size()
	    << (s.frames.size() == 1 ? " file, " : " files, ") << s.missing.size() << " missing, " << damaged << " damaged\n";
	if (!s.missing.empty())
	{
		out << "missing         " << framesText(s.missing) << "\n";
	}
	for (const SequenceFrameReport &f : s.frames)
	{
		if (!f.error.empty())
		{
			out << "damaged         " << f.frame << ": " << f.error << "\n";
		}
	}
	if (!s.bound)
	{
		out << "bound           unavailable: " << s.boundError << "\n";
	}
	else
	{
		out << "bound           " << worldBoxText(*s.bound) << " (all frames)\n";
	}
	if (s.box)
	{
		out << "box             " << givenBoxText(*s.box) << " (world space)\n";
	}
	for (const SequenceGridReport &g : s.grids)
	{
		// The grid's heading describes the first read frame that holds it; a later value type or
		// class appears under changes. A grid is listed because some read frame holds it, so
		// front() exists.
		const SequenceGridFrame &first = g.frames.front();
		out << "grid " << quoted(g.name) << "\n";
		out << "  value type      " << first.valueType << "\n";
		out << "  class           " << (first.gridClass.empty() ? "not recorded" : first.gridClass) << "\n";
		out << "  voxel size      " << textVector(first.voxelSize) << "\n";
		out << (g.changes.empty() ? "  changes         none\n" : "  changes\n");
		for (const GridChange &c : g.changes)
		{
			out << "    " << padded(std::to_string(c.frame), 10) << changeText(c) << "\n";
		}
		printGridTable(s, g, out);
		if (g.sheet)
		{
			printSheet(*g.sheet, out);
		}
	}
}

void printText(const Report &report, std::ostream &out)
{
	// Stays true until something is printed, so blank lines stand only between reports and a
	// skipped one leaves no gap. It is shared by both loops, which separates the first sequence
	// from the last file.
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
	for (const SequenceReport &s : report.sequences)
	{
		if (s.error.empty())
		{
			out << (first ? "" : "\n");
			printText(s, out);
			first = false;
		}
	}
}

Json toJson(const Report &report)
{
	// "files" is present even when no file was given, as an empty array.
	Json document = {{"files", Json::array()}};
	for (const FileReport &r : report.files)
	{
		// Failed files are added too, unlike in the text, so the array matches the given files one
		// for one and in order.
		document["files"].push_back(jsonFile(r));
	}
	// Only with a sequence, so that a report of files alone is as it was.
	if (!report.sequences.empty())
	{
		document["sequences"] = Json::array();
		for (const SequenceReport &s : report.sequences)
		{
			document["sequences"].push_back(jsonSequence(s));
		}
	}
	return document;
}

std::string jsonText(const Report &report)
{
	// Names and messages come from files: bytes that are not UTF-8 are replaced, not fatal.
	return toJson(report).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace OstrelVDBInspect
