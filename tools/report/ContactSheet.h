// Contact sheets of a frame sequence: one picture per grid, a thumbnail of each frame in frame
// order, the frames without a picture crossed out.
#pragma once

#include <cstddef>
#include <optional>

#include <openvdb/openvdb.h>

#include "InspectReport.h"

namespace OstrelVDBInspect
{

/// The longest side of a sheet's thumbnails: the preview size, smaller for a long sequence so
/// that a sheet of that many frames stays within about 4096 pixels a side, never below 16.
int thumbnailSize(int previewSize, size_t frames);

/// Writes the contact sheet of every grid of the sequence's report into the folder and records
/// it on the grid's report: a cell per frame from the first to the last, in rows, each a view
/// along z (previewGridView) of the grid read from the frame (clipped to the box when given),
/// every frame of a grid framed by one index box (the union of its recorded boxes, within the
/// box) so that the cells line up; a missing or damaged frame, or one whose grid cannot be read
/// or pictured, is drawn empty and crossed, a frame without the grid empty. Each frame's file is
/// opened once for all of its grids. Never throws for a frame or a picture.
void writeContactSheets(const OstrelVDB::VDBSequence &sequence, const std::optional<openvdb::BBoxd> &box, PreviewFolder &folder,
                        SequenceReport &report);

} // namespace OstrelVDBInspect
