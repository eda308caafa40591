// A picture of a grid made from its voxels without a display: three projections side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openvdb/Grid.h>

namespace OstrelVDB
{

/// An RGB image of a grid: the grid seen from the positive end of the x, y and z axes, in that
/// order from left to right, each view a projection of the grid's active index box at one scale
/// for all three, top-aligned and separated by columns of a frame colour (which also fills below
/// a view shorter than the image). The view along x has z to the left and y up, the view along y
/// x to the right and z down, the view along z x to the right and y up. On a dark background:
/// fog volumes and other scalar grids show each line of sight's largest value (a
/// maximum-intensity projection) from dark purple at the grid's smallest active value to pale
/// yellow at its largest; vector grids the same of their magnitudes; level sets their inside
/// (values below zero) shaded blue to white by nearness, so that the silhouette and shape show;
/// bool, mask and point-index grids their active voxels, green, brighter where more lie along the
/// line of sight; points grids their points, blue to white with the number of points per pixel.
/// An empty grid gives an image of one colour, as wide as a cube's.
struct GridPreview
{
	/// The image's width in pixels.
	int width = 0;
	/// The image's height in pixels.
	int height = 0;
	/// The pixels row by row from the top, each row `width` pixels of red, green and blue bytes.
	std::vector<uint8_t> rgb;
};

/// The largest `size` previewGrid() takes.
constexpr int maxPreviewSize = 2048;

/// The grid's preview, the longest side of each view at most `size` pixels (smaller boxes are
/// enlarged by a whole factor). Computed from the grid's leaves and active tiles in parallel, so
/// it costs the grid's active voxels (a points grid's points) and the image, not its box. A grid
/// read with delayed loading loads the leaves it visits.
/// @throw openvdb::ValueError for a size below 1 or above maxPreviewSize; openvdb::TypeError for
/// a grid type OpenVDB does not register by default, or a points grid whose positions are not
/// Vec3f; whatever OpenVDB throws while loading a leaf.
GridPreview previewGrid(const openvdb::GridBase &grid, int size = 256);

/// One view of the grid's preview, as previewGrid() draws it: along x (axis 0), y (1) or z (2),
/// framing `frame` (an index box) instead of the grid's active box unless `frame` is empty, so
/// that the views of several grids framed by one box line up and share one size; active values
/// outside `frame` are left out. The scale is that of all three views of the box (its longest
/// side in at most `size` pixels); a grid with nothing inside gives the background alone.
/// @throw openvdb::ValueError for an axis other than 0, 1 or 2; as previewGrid() otherwise.
GridPreview previewGridView(const openvdb::GridBase &grid, int axis, int size, const openvdb::CoordBBox &frame = openvdb::CoordBBox());

/// Writes the preview to the file as an 8-bit RGB PNG, replacing any file of that name.
/// @throw openvdb::ValueError for a preview whose pixels do not match its size;
/// Ostrel::IOException naming the file when it cannot be written (no file is left then).
void writePng(const GridPreview &preview, const std::string &path);

} // namespace OstrelVDB
