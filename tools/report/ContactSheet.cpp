// Builds a sequence's contact sheets: reads each frame's grids once, draws a thumbnail of each,
// and lays the thumbnails out per grid in frame order.

#include "ContactSheet.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "OstrelVDB/GridPreview.h"
#include "OstrelVDB/VDBObject.h"
#include "OstrelVDB/VDBSequence.h"

#include "PreviewFolder.h"

namespace OstrelVDBInspect
{

namespace
{

struct Rgb
{
	uint8_t r, g, b;
};

// The previews' own background and frame colours, so that a sheet reads as its thumbnails do.
const Rgb g_background{14, 14, 20};
const Rgb g_gapColour{52, 52, 64};
const Rgb g_cross{210, 64, 64};
/// Pixels of gap colour between two cells.
const int g_gap = 4;
/// The longest side a sheet aims to stay within.
const int g_sheetSide = 4096;

/// One grid's sheet as it is gathered: the box that frames every thumbnail, the thumbnails and
/// the crossed frames.
struct Sheet
{
	SequenceGridReport *grid = nullptr;
	openvdb::CoordBBox framing;
	std::map<int, OstrelVDB::GridPreview> thumbnails;
	std::map<int, SheetMark> marks;
	uint64_t bytesRead = 0;

	void mark(int frame, std::string why, bool failed) { marks[frame] = SheetMark{frame, std::move(why), failed}; }
};

/// The union of the grid's recorded index boxes over its frames, each within the box taken to
/// the frame's index space as the clipped read takes it; empty when a frame records none (each
/// thumbnail then frames its own grid).
openvdb::CoordBBox framing(const OstrelVDB::VDBSequence &sequence, const SequenceGridReport &grid, const std::optional<openvdb::BBoxd> &box)
{
	openvdb::CoordBBox all;
	for (const SequenceGridFrame &f : grid.frames)
	{
		if (!f.recordedBox)
		{
			return openvdb::CoordBBox();
		}
		if (f.recordedBox->empty())
		{
			continue;
		}
		openvdb::CoordBBox frameBox(f.recordedBox->min, f.recordedBox->max);
		if (box && box->isSorted())
		{
			const openvdb::GridBase::ConstPtr descriptor = sequence.descriptor(f.frame, grid.name);
			if (!descriptor)
			{
				return openvdb::CoordBBox();
			}
			frameBox.intersect(descriptor->transform().worldToIndexNodeCentered(*box));
		}
		if (!frameBox.empty())
		{
			all.expand(frameBox);
		}
	}
	return all;
}

/// Reads the frame's grids that have a sheet and draws their thumbnails, or crosses the frame
/// out on each with the reason.
void drawFrame(const OstrelVDB::VDBSequence &sequence, int frame, const std::optional<openvdb::BBoxd> &box, int size,
               std::map<std::string, Sheet> &sheets)
{
	std::vector<Sheet *> held;
	for (const OstrelVDB::VDBSequence::Grid &grid : sequence.frame(frame)->grids)
	{
		const auto found = sheets.find(grid.name);
		if (found != sheets.end())
		{
			held.push_back(&found->second);
		}
	}
	if (held.empty())
	{
		return;
	}
	OstrelVDB::VDBObjectPtr object;
	try
	{
		object = sequence.object(frame);
	}
	catch (const std::exception &e)
	{
		for (Sheet *sheet : held)
		{
			sheet->mark(frame, clipped(e.what()), true);
		}
		return;
	}
	for (Sheet *sheet : held)
	{
		try
		{
			OstrelVDB::ReadStatistics statistics;
			const openvdb::GridBase::ConstPtr grid = readForReport(*object, sheet->grid->name, box, &statistics);
			sheet->bytesRead += statistics.bytesRead;
			sheet->thumbnails[frame] = OstrelVDB::previewGridView(*grid, 2, size, sheet->framing);
		}
		catch (const std::exception &e)
		{
			sheet->mark(frame, clipped(e.what()), true);
		}
	}
}

/// The sheet's picture: cells of the largest thumbnail's size (of `size` a side without any),
/// `columns` to a row, frames first to last.
OstrelVDB::GridPreview compose(const Sheet &sheet, int first, int last, int size, ContactSheetReport &report)
{
	int cellWidth = 0, cellHeight = 0;
	for (const auto &[frame, thumbnail] : sheet.thumbnails)
	{
		cellWidth = std::max(cellWidth, thumbnail.width);
		cellHeight = std::max(cellHeight, thumbnail.height);
	}
	if (cellWidth == 0)
	{
		cellWidth = cellHeight = size;
	}
	const int count = last - first + 1;
	const int columns = static_cast<int>(std::ceil(std::sqrt(double(count))));
	const int rows = (count + columns - 1) / columns;
	report.columns = columns;
	report.cellWidth = cellWidth;
	report.cellHeight = cellHeight;

	OstrelVDB::GridPreview picture;
	picture.width = columns * cellWidth + (columns - 1) * g_gap;
	picture.height = rows * cellHeight + (rows - 1) * g_gap;
	picture.rgb.resize(size_t(picture.width) * size_t(picture.height) * 3);
	const auto paint = [&](int x, int y, const Rgb &c)
	{
		uint8_t *pixel = &picture.rgb[(size_t(y) * size_t(picture.width) + size_t(x)) * 3];
		pixel[0] = c.r;
		pixel[1] = c.g;
		pixel[2] = c.b;
	};
	for (int y = 0; y < picture.height; ++y)
	{
		for (int x = 0; x < picture.width; ++x)
		{
			paint(x, y, g_gapColour);
		}
	}
	const int thickness = std::max(1, std::min(cellWidth, cellHeight) / 24);
	for (int frame = first; frame <= last; ++frame)
	{
		const int cell = frame - first;
		const int left = (cell % columns) * (cellWidth + g_gap), top = (cell / columns) * (cellHeight + g_gap);
		const auto thumbnail = sheet.thumbnails.find(frame);
		const bool crossed = sheet.marks.count(frame) != 0;
		for (int y = 0; y < cellHeight; ++y)
		{
			for (int x = 0; x < cellWidth; ++x)
			{
				Rgb c = g_background;
				if (thumbnail != sheet.thumbnails.end() && x < thumbnail->second.width && y < thumbnail->second.height)
				{
					const uint8_t *from = &thumbnail->second.rgb[(size_t(y) * size_t(thumbnail->second.width) + size_t(x)) * 3];
					c = Rgb{from[0], from[1], from[2]};
				}
				else if (crossed)
				{
					// Both diagonals of the cell, measured across the shorter side.
					const int64_t down = std::llabs(int64_t(x) * cellHeight - int64_t(y) * cellWidth);
					const int64_t up = std::llabs(int64_t(cellWidth - 1 - x) * cellHeight - int64_t(y) * cellWidth);
					const int64_t reach = int64_t(thickness) * std::max(cellWidth, cellHeight);
					if (down <= reach || up <= reach)
					{
						c = g_cross;
					}
				}
				paint(left + x, top + y, c);
			}
		}
	}
	return picture;
}

} // namespace

int thumbnailSize(int previewSize, size_t frames)
{
	const int columns = static_cast<int>(std::ceil(std::sqrt(double(std::max<size_t>(frames, 1)))));
	return std::min(previewSize, std::max(16, g_sheetSide / columns));
}

void writeContactSheets(const OstrelVDB::VDBSequence &sequence, const std::optional<openvdb::BBoxd> &box, PreviewFolder &folder,
                        SequenceReport &report)
{
	const int first = report.frames.front().frame, last = report.frames.back().frame;
	const int size = thumbnailSize(folder.size(), size_t(last - first + 1));
	std::map<std::string, Sheet> sheets;
	for (SequenceGridReport &grid : report.grids)
	{
		Sheet &sheet = sheets[grid.name];
		sheet.grid = &grid;
		sheet.framing = framing(sequence, grid, box);
	}
	for (auto &[name, sheet] : sheets)
	{
		for (const int frame : report.missing)
		{
			sheet.mark(frame, "missing", false);
		}
	}
	for (const SequenceFrameReport &f : report.frames)
	{
		if (!f.error.empty())
		{
			// Reported as the sequence's own problem already.
			for (auto &[name, sheet] : sheets)
			{
				sheet.mark(f.frame, "damaged", false);
			}
			continue;
		}
		drawFrame(sequence, f.frame, box, size, sheets);
	}
	for (auto &[name, sheet] : sheets)
	{
		ContactSheetReport &sheetReport = sheet.grid->sheet.emplace();
		for (const auto &[frame, mark] : sheet.marks)
		{
			sheetReport.marks.push_back(mark);
		}
		if (box)
		{
			sheetReport.bytesRead = sheet.bytesRead;
		}
		try
		{
			const OstrelVDB::GridPreview picture = compose(sheet, first, last, size, sheetReport);
			const std::string path = folder.claim(report.pattern, name, "sheet");
			OstrelVDB::writePng(picture, path);
			sheetReport.file = path;
		}
		catch (const std::exception &e)
		{
			sheetReport.error = clipped(e.what());
		}
	}
}

} // namespace OstrelVDBInspect
