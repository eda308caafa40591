// Grid pictures: three maximum or sum projections of a grid's voxels, and their PNG writer.
#include "OstrelVDB/GridPreview.h"

#include "util/TaskHandOff.h"

#include <png.h>

#include <openvdb/openvdb.h>
#include <openvdb/points/PointDataGrid.h>
#include <openvdb/tools/PointIndexGrid.h>

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include "Ostrel/Exception.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace
{

using openvdb::Coord;
using openvdb::CoordBBox;
using OstrelVDB::GridPreview;

// Colours

struct Rgb
{
	uint8_t r, g, b;
};

const Rgb g_background{14, 14, 20};
const Rgb g_frame{52, 52, 64};
/// Pixel columns of frame colour between two views.
const int g_gap = 4;

struct RampStop
{
	double at;
	Rgb colour;
};

// Each ramp starts well above the background, so that the faintest value still shows.
const RampStop g_heat[] = {
    {0.0, {60, 18, 110}}, {0.3, {150, 38, 110}}, {0.55, {222, 80, 60}}, {0.8, {250, 170, 30}}, {1.0, {252, 250, 190}}};
const RampStop g_surface[] = {{0.0, {38, 52, 84}}, {1.0, {230, 238, 250}}};
const RampStop g_occupancy[] = {{0.0, {24, 96, 60}}, {1.0, {176, 255, 196}}};
const RampStop g_points[] = {{0.0, {40, 120, 210}}, {1.0, {255, 255, 255}}};

template <size_t N> Rgb colourAt(const RampStop (&ramp)[N], double t)
{
	t = std::clamp(t, 0.0, 1.0);
	size_t i = 1;
	while (i + 1 < N && ramp[i].at < t)
	{
		++i;
	}
	const RampStop &a = ramp[i - 1], &b = ramp[i];
	const double f = (t - a.at) / (b.at - a.at);
	const auto mix = [f](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * f)); };
	return {mix(a.colour.r, b.colour.r), mix(a.colour.g, b.colour.g), mix(a.colour.b, b.colour.b)};
}

// Keys of bins: a bin holds 0 when nothing fell in it, else a count or a double in an unsigned
// form that orders as the doubles do, so that a largest value is an atomic maximum.

uint64_t orderedKey(double value)
{
	uint64_t bits;
	std::memcpy(&bits, &value, sizeof(bits));
	const uint64_t sign = uint64_t(1) << 63;
	// Never 0 for a number: negative numbers have the sign bit, so their complement is below 2^63
	// and above 0 unless every bit was set, which only a NaN has.
	return (bits & sign) ? ~bits : bits | sign;
}

double keyValue(uint64_t key)
{
	const uint64_t sign = uint64_t(1) << 63;
	const uint64_t bits = (key & sign) ? key & ~sign : ~key;
	double value;
	std::memcpy(&value, &bits, sizeof(value));
	return value;
}

/// The horizontal and the vertical axis of the view along x, y and z.
const int g_viewAxes[3][2] = {{2, 1}, {0, 2}, {0, 1}};
/// Whether the view's horizontal and vertical axis run against the image's columns and rows:
/// each view is seen from the positive end of its axis without mirroring.
const bool g_viewFlips[3][2] = {{true, true}, {false, false}, {false, true}};

/// The bins of the views: which bin an index coordinate of the box falls in along each axis, at
/// one scale for the three axes, the longest in at most `size` bins and no bin narrower than a
/// voxel. Integer arithmetic throughout, so that the bins of voxels and of tiles agree exactly.
class Binning
{
  public:
	Binning(const CoordBBox &box, int size) : m_box(box)
	{
		for (int axis = 0; axis < 3; ++axis)
		{
			m_extent[axis] = int64_t(box.max()[axis]) - box.min()[axis] + 1;
		}
		m_longest = std::max({m_extent[0], m_extent[1], m_extent[2]});
		m_scale = std::min<int64_t>(size, m_longest);
	}

	/// The number of bins along the axis.
	int bins(int axis) const { return static_cast<int>((m_extent[axis] - 1) * m_scale / m_longest + 1); }
	/// The number of bins along the longest axis.
	int longestBins() const { return static_cast<int>(m_scale); }
	/// The index box the bins cover: what lies outside it is not drawn.
	const CoordBBox &box() const { return m_box; }

	/// The bin of a coordinate inside the box.
	int bin(int axis, int32_t coord) const { return static_cast<int>((int64_t(coord) - m_box.min()[axis]) * m_scale / m_longest); }

	/// The bin of a coordinate, clamped into the box first.
	int clampedBin(int axis, int32_t coord) const { return bin(axis, std::clamp(coord, m_box.min()[axis], m_box.max()[axis])); }

	/// The bin of a position in index space (voxel i spans i - 0.5 to i + 0.5), clamped into the
	/// box; -1 for a position that is not a number.
	int binAt(int axis, double position) const
	{
		const double offset = (position - (m_box.min()[axis] - 0.5)) * double(m_scale) / double(m_longest);
		if (std::isnan(offset))
		{
			return -1;
		}
		return static_cast<int>(std::clamp(std::floor(offset), 0.0, double(bins(axis) - 1)));
	}

	/// How many voxels of the coordinates lo to hi (inside the box) fall in the bin.
	int64_t overlap(int axis, int bin, int32_t lo, int32_t hi) const
	{
		const int64_t first = std::max(firstVoxel(bin), int64_t(lo) - m_box.min()[axis]);
		const int64_t last = std::min(firstVoxel(bin + 1) - 1, int64_t(hi) - m_box.min()[axis]);
		return std::max<int64_t>(0, last - first + 1);
	}

  private:
	/// The first voxel (from the box's minimum) of the bin: the least i with i * scale / longest
	/// at least bin.
	int64_t firstVoxel(int bin) const { return (int64_t(bin) * m_longest + m_scale - 1) / m_scale; }

	CoordBBox m_box;
	int64_t m_extent[3];
	int64_t m_longest;
	int64_t m_scale;
};

/// How what falls in one bin is combined: the largest key, or the sum of counts.
enum class Measure
{
	Largest,
	Sum,
};

/// The three views' bins, filled from many threads at once through atomics; leaves are first
/// projected into a small buffer of their own, so that a few atomics serve a whole leaf.
class Views
{
  public:
	Views(const Binning &binning, Measure measure) : m_binning(binning), m_measure(measure)
	{
		for (int view = 0; view < 3; ++view)
		{
			m_bins[view] = std::vector<std::atomic<uint64_t>>(size_t(width(view)) * size_t(height(view)));
		}
	}

	const Binning &binning() const { return m_binning; }
	Measure measure() const { return m_measure; }
	int width(int view) const { return m_binning.bins(g_viewAxes[view][0]); }
	int height(int view) const { return m_binning.bins(g_viewAxes[view][1]); }

	/// Combines a key into a shared bin.
	void combine(int view, int u, int v, uint64_t key)
	{
		std::atomic<uint64_t> &bin = m_bins[view][index(view, u, v)];
		if (m_measure == Measure::Sum)
		{
			bin.fetch_add(key, std::memory_order_relaxed);
			return;
		}
		uint64_t seen = bin.load(std::memory_order_relaxed);
		while (seen < key && !bin.compare_exchange_weak(seen, key, std::memory_order_relaxed))
		{
		}
	}

	/// Keeps the smallest key given to the view along x: for an intensity, the grid's smallest
	/// value.
	void noteLowest(uint64_t key)
	{
		uint64_t seen = m_lowest.load(std::memory_order_relaxed);
		while (key < seen && !m_lowest.compare_exchange_weak(seen, key, std::memory_order_relaxed))
		{
		}
	}

	uint64_t at(int view, int u, int v) const { return m_bins[view][index(view, u, v)].load(std::memory_order_relaxed); }
	uint64_t lowest() const { return m_lowest.load(std::memory_order_relaxed); }

  private:
	size_t index(int view, int u, int v) const { return size_t(v) * size_t(width(view)) + size_t(u); }

	const Binning &m_binning;
	Measure m_measure;
	std::array<std::vector<std::atomic<uint64_t>>, 3> m_bins;
	std::atomic<uint64_t> m_lowest{std::numeric_limits<uint64_t>::max()};
};

// Projection. A key function sees an active value and the coordinate nearest to each view (the
// voxel, or a tile's maximum corner) and gives the key of each view, or false to leave it out.

template <typename LeafType, typename Keys> void projectLeaf(const LeafType &leaf, Views &views, const Keys &keys)
{
	constexpr int dim = int(LeafType::DIM);
	const Binning &binning = views.binning();
	const Coord origin = leaf.origin();
	// A picture framed by a box other than the grid's own sees leaves partly outside it.
	const bool partlyOutside = !binning.box().isInside(leaf.getNodeBoundingBox());
	// The bin of each of the leaf's coordinates along each axis, from the first of them: the
	// divisions are made once a leaf, not once a voxel. A leaf spans at most dim bins.
	int base[3], offset[3][dim];
	for (int axis = 0; axis < 3; ++axis)
	{
		base[axis] = binning.clampedBin(axis, origin[axis]);
		for (int d = 0; d < dim; ++d)
		{
			offset[axis][d] = binning.clampedBin(axis, origin[axis] + d) - base[axis];
		}
	}
	uint64_t local[3][dim * dim] = {};
	uint64_t lowest = std::numeric_limits<uint64_t>::max();
	bool any = false;
	// The loop made once for each measure, so that the voxels see no branch on it.
	const auto project = [&](const auto &combine)
	{
		using Value = typename LeafType::ValueType;
		// Values read straight from the buffer: its accessors check for a delayed load at every
		// voxel. Bool and mask leaves hold bits; their grids are counted, not valued.
		constexpr bool bits = std::is_same_v<Value, bool>;
		const Value *values = nullptr;
		if constexpr (!bits)
		{
			values = leaf.buffer().data();
		}
		for (auto on = leaf.getValueMask().beginOn(); on; ++on)
		{
			const openvdb::Index n = on.pos();
			const Coord at = LeafType::offsetToLocalCoord(n);
			if (partlyOutside && !binning.box().isInside(origin + at))
			{
				continue;
			}
			uint64_t key[3];
			if constexpr (bits)
			{
				if (!keys(origin + at, true, key))
				{
					continue;
				}
			}
			else if (!keys(origin + at, values[n], key))
			{
				continue;
			}
			any = true;
			lowest = std::min(lowest, key[0]);
			for (int view = 0; view < 3; ++view)
			{
				const int u = g_viewAxes[view][0], v = g_viewAxes[view][1];
				combine(local[view][offset[u][at[u]] * dim + offset[v][at[v]]], key[view]);
			}
		}
	};
	if (views.measure() == Measure::Sum)
	{
		project([](uint64_t &into, uint64_t key) { into += key; });
	}
	else
	{
		project([](uint64_t &into, uint64_t key) { into = std::max(into, key); });
	}
	if (!any)
	{
		return;
	}
	views.noteLowest(lowest);
	for (int view = 0; view < 3; ++view)
	{
		const int u = g_viewAxes[view][0], v = g_viewAxes[view][1];
		for (int i = 0; i < dim * dim; ++i)
		{
			if (local[view][i] != 0)
			{
				views.combine(view, base[u] + i / dim, base[v] + i % dim, local[view][i]);
			}
		}
	}
}

template <typename Value, typename Keys> void projectTile(CoordBBox tile, const Value &value, Views &views, const Keys &keys)
{
	// Only the part inside the picture's box: the bins of the rest do not exist.
	tile.intersect(views.binning().box());
	if (tile.empty())
	{
		return;
	}
	uint64_t key[3];
	if (!keys(tile.max(), value, key))
	{
		return;
	}
	views.noteLowest(key[0]);
	const Binning &binning = views.binning();
	for (int view = 0; view < 3; ++view)
	{
		const int u = g_viewAxes[view][0], v = g_viewAxes[view][1];
		const int64_t depth = int64_t(tile.max()[view]) - tile.min()[view] + 1;
		const int firstU = binning.bin(u, tile.min()[u]), lastU = binning.bin(u, tile.max()[u]);
		const int firstV = binning.bin(v, tile.min()[v]), lastV = binning.bin(v, tile.max()[v]);
		for (int bu = firstU; bu <= lastU; ++bu)
		{
			for (int bv = firstV; bv <= lastV; ++bv)
			{
				// A sum counts the tile's voxels that fall in the bin; a largest key is the key.
				const uint64_t amount = views.measure() == Measure::Sum
				                            ? key[view] * uint64_t(binning.overlap(u, bu, tile.min()[u], tile.max()[u]) *
				                                                   binning.overlap(v, bv, tile.min()[v], tile.max()[v]) * depth)
				                            : key[view];
				views.combine(view, bu, bv, amount);
			}
		}
	}
}

/// Every active value of the tree: its leaves in parallel, then its active tiles, each filling
/// its bins at once.
template <typename TreeType, typename Keys> void projectValues(const TreeType &tree, Views &views, const Keys &keys)
{
	using LeafType = typename TreeType::LeafNodeType;
	std::vector<const LeafType *> leaves;
	tree.getNodes(leaves);
	OstrelVDB::parallelFor(tbb::blocked_range<size_t>(0, leaves.size()),
	                       [&](const tbb::blocked_range<size_t> &range)
	                       {
		                       for (size_t i = range.begin(); i != range.end(); ++i)
		                       {
			                       projectLeaf(*leaves[i], views, keys);
		                       }
	                       });
	// A fog volume's inside is mostly tiles: thousands, each of many bins.
	std::vector<std::pair<CoordBBox, typename TreeType::ValueType>> tiles;
	typename TreeType::ValueOnCIter tile = tree.cbeginValueOn();
	tile.setMaxDepth(tile.getLeafDepth() - 1);
	for (; tile; ++tile)
	{
		CoordBBox box;
		tile.getBoundingBox(box);
		tiles.emplace_back(box, *tile);
	}
	OstrelVDB::parallelFor(tbb::blocked_range<size_t>(0, tiles.size()),
	                       [&](const tbb::blocked_range<size_t> &range)
	                       {
		                       for (size_t i = range.begin(); i != range.end(); ++i)
		                       {
			                       projectTile(tiles[i].first, tiles[i].second, views, keys);
		                       }
	                       });
}

/// Each point counted in the bin of its position: the voxel's coordinate plus its offset in "P".
void projectPoints(const openvdb::points::PointDataGrid &grid, Views &views)
{
	using LeafType = openvdb::points::PointDataTree::LeafNodeType;
	std::vector<const LeafType *> leaves;
	grid.tree().getNodes(leaves);
	if (leaves.empty())
	{
		return;
	}
	// Every leaf of a points grid shares one descriptor.
	const openvdb::points::AttributeSet::Descriptor &descriptor = leaves.front()->attributeSet().descriptor();
	const size_t position = descriptor.find("P");
	if (position == openvdb::points::AttributeSet::INVALID_POS)
	{
		return;
	}
	if (descriptor.valueType(position) != openvdb::typeNameAsString<openvdb::Vec3f>())
	{
		OPENVDB_THROW(openvdb::TypeError, "OstrelVDB::previewGrid: the positions of points grid \"" + grid.getName() + "\" are " +
		                                      descriptor.valueType(position) + ", not vec3s");
	}
	const Binning &binning = views.binning();
	OstrelVDB::parallelFor(tbb::blocked_range<size_t>(0, leaves.size()),
	                       [&](const tbb::blocked_range<size_t> &range)
	                       {
		                       for (size_t i = range.begin(); i != range.end(); ++i)
		                       {
			                       const LeafType &leaf = *leaves[i];
			                       // Not collapsed afterwards: the grid is read, never changed.
			                       const openvdb::points::AttributeHandle<openvdb::Vec3f> positions(leaf.constAttributeArray(position),
			                                                                                        false);
			                       for (auto point = leaf.beginIndexOn(); point; ++point)
			                       {
				                       if (!binning.box().isInside(point.getCoord()))
				                       {
					                       continue;
				                       }
				                       const openvdb::Vec3d p = point.getCoord().asVec3d() + openvdb::Vec3d(positions.get(*point));
				                       for (int view = 0; view < 3; ++view)
				                       {
					                       const int u = binning.binAt(g_viewAxes[view][0], p[g_viewAxes[view][0]]);
					                       const int v = binning.binAt(g_viewAxes[view][1], p[g_viewAxes[view][1]]);
					                       if (u >= 0 && v >= 0)
					                       {
						                       views.combine(view, u, v, 1);
					                       }
				                       }
			                       }
		                       }
	                       });
}

/// How bins become colours.
enum class Look
{
	Intensity, // largest values, from the grid's smallest to its largest
	Surface,   // nearest inside coordinate, from the farthest to the nearest of the view
	Occupancy, // active voxels counted
	Points,    // points counted
};

GridPreview blankPreview(int width, int height)
{
	GridPreview preview;
	preview.width = width;
	preview.height = height;
	preview.rgb.resize(size_t(preview.width) * size_t(preview.height) * 3);
	for (size_t i = 0; i < preview.rgb.size(); i += 3)
	{
		preview.rgb[i] = g_background.r;
		preview.rgb[i + 1] = g_background.g;
		preview.rgb[i + 2] = g_background.b;
	}
	return preview;
}

/// The views drawn side by side: all three, or the one given.
GridPreview render(const Views &views, Look look, int size, int onlyView)
{
	const int firstView = onlyView < 0 ? 0 : onlyView, lastView = onlyView < 0 ? 2 : onlyView;
	// Small boxes are enlarged by a whole factor, so every bin stays a square block of pixels.
	const int scale = std::max(1, size / views.binning().longestBins());

	// What maps to 0 and to 1: the grid's range of values, each view's range of nearness, the
	// largest count.
	uint64_t most = 1;
	double nearest[3][2];
	for (int view = firstView; view <= lastView; ++view)
	{
		nearest[view][0] = std::numeric_limits<double>::max();
		nearest[view][1] = std::numeric_limits<double>::lowest();
		for (int v = 0; v < views.height(view); ++v)
		{
			for (int u = 0; u < views.width(view); ++u)
			{
				if (const uint64_t key = views.at(view, u, v))
				{
					most = std::max(most, key);
					nearest[view][0] = std::min(nearest[view][0], keyValue(key));
					nearest[view][1] = std::max(nearest[view][1], keyValue(key));
				}
			}
		}
	}
	const double low = keyValue(views.lowest()), high = keyValue(most);

	// The ramp in as many steps as 8-bit colours can tell apart.
	std::array<Rgb, 1024> ramp;
	for (size_t i = 0; i < ramp.size(); ++i)
	{
		const double t = double(i) / double(ramp.size() - 1);
		switch (look)
		{
		case Look::Intensity:
			ramp[i] = colourAt(g_heat, t);
			break;
		case Look::Surface:
			ramp[i] = colourAt(g_surface, t);
			break;
		case Look::Occupancy:
			ramp[i] = colourAt(g_occupancy, t);
			break;
		case Look::Points:
			ramp[i] = colourAt(g_points, t);
			break;
		}
	}
	const auto colour = [&](int view, uint64_t key) -> Rgb
	{
		double t = 1.0;
		if (look == Look::Intensity)
		{
			t = high > low ? (keyValue(key) - low) / (high - low) : 1.0;
		}
		else if (look == Look::Surface)
		{
			const double far = nearest[view][0], near = nearest[view][1];
			t = near > far ? (keyValue(key) - far) / (near - far) : 1.0;
		}
		else
		{
			t = std::log1p(double(key)) / std::log1p(double(most));
		}
		return ramp[static_cast<size_t>(std::clamp(t, 0.0, 1.0) * double(ramp.size() - 1) + 0.5)];
	};

	GridPreview preview;
	preview.width = (lastView - firstView) * g_gap;
	for (int view = firstView; view <= lastView; ++view)
	{
		preview.width += views.width(view) * scale;
		preview.height = std::max(preview.height, views.height(view) * scale);
	}
	preview.rgb.resize(size_t(preview.width) * size_t(preview.height) * 3);
	const auto paint = [&](int x, int y, const Rgb &c)
	{
		uint8_t *pixel = &preview.rgb[(size_t(y) * size_t(preview.width) + size_t(x)) * 3];
		pixel[0] = c.r;
		pixel[1] = c.g;
		pixel[2] = c.b;
	};
	for (int y = 0; y < preview.height; ++y)
	{
		for (int x = 0; x < preview.width; ++x)
		{
			paint(x, y, g_frame);
		}
	}
	int left = 0;
	for (int view = firstView; view <= lastView; ++view)
	{
		const int width = views.width(view), height = views.height(view);
		for (int v = 0; v < height; ++v)
		{
			for (int u = 0; u < width; ++u)
			{
				const uint64_t key = views.at(view, u, v);
				const Rgb c = key ? colour(view, key) : g_background;
				const int column = g_viewFlips[view][0] ? width - 1 - u : u;
				const int row = g_viewFlips[view][1] ? height - 1 - v : v;
				for (int dy = 0; dy < scale; ++dy)
				{
					for (int dx = 0; dx < scale; ++dx)
					{
						paint(left + column * scale + dx, row * scale + dy, c);
					}
				}
			}
		}
		left += width * scale + g_gap;
	}
	return preview;
}

template <typename T> double magnitude(const T &value)
{
	if constexpr (openvdb::VecTraits<T>::IsVec)
	{
		const double x = double(value[0]), y = double(value[1]), z = double(value[2]);
		return std::sqrt(x * x + y * y + z * z);
	}
	else
	{
		return double(value);
	}
}

/// A value's key for every view: its magnitude, a vector's length; NaNs are left out.
struct IntensityKeys
{
	template <typename Value> bool operator()(const Coord &, const Value &value, uint64_t (&key)[3]) const
	{
		const double m = magnitude(value);
		if (std::isnan(m))
		{
			return false;
		}
		key[0] = key[1] = key[2] = orderedKey(m);
		return true;
	}
};

/// An inside value's key for each view: the coordinate along the view's axis, larger nearer.
struct SurfaceKeys
{
	template <typename Value> bool operator()(const Coord &nearest, const Value &value, uint64_t (&key)[3]) const
	{
		if (!(double(value) < 0.0))
		{
			return false;
		}
		for (int view = 0; view < 3; ++view)
		{
			key[view] = orderedKey(double(nearest[view]));
		}
		return true;
	}
};

/// Any active value counts one in every view.
struct OccupancyKeys
{
	template <typename Value> bool operator()(const Coord &, const Value &, uint64_t (&key)[3]) const
	{
		key[0] = key[1] = key[2] = 1;
		return true;
	}
};

/// The preview of a grid of a type OpenVDB registers, by what the grid holds.
class Preview
{
  public:
	Preview(const CoordBBox &box, int size, int onlyView) : m_binning(box, size), m_size(size), m_onlyView(onlyView) {}

	template <typename GridType> void operator()(const GridType &grid)
	{
		using Value = typename GridType::ValueType;
		if constexpr (std::is_same_v<GridType, openvdb::points::PointDataGrid>)
		{
			Views views(m_binning, Measure::Sum);
			projectPoints(grid, views);
			m_preview = render(views, Look::Points, m_size, m_onlyView);
		}
		else if constexpr (std::is_same_v<Value, bool> || std::is_same_v<GridType, openvdb::MaskGrid> ||
		                   std::is_same_v<GridType, openvdb::tools::PointIndexGrid>)
		{
			Views views(m_binning, Measure::Sum);
			projectValues(grid.tree(), views, OccupancyKeys());
			m_preview = render(views, Look::Occupancy, m_size, m_onlyView);
		}
		else
		{
			Views views(m_binning, Measure::Largest);
			if constexpr (!openvdb::VecTraits<Value>::IsVec)
			{
				if (grid.getGridClass() == openvdb::GRID_LEVEL_SET)
				{
					projectValues(grid.tree(), views, SurfaceKeys());
					m_preview = render(views, Look::Surface, m_size, m_onlyView);
					return;
				}
			}
			projectValues(grid.tree(), views, IntensityKeys());
			m_preview = render(views, Look::Intensity, m_size, m_onlyView);
		}
	}

	GridPreview &result() { return m_preview; }

  private:
	Binning m_binning;
	int m_size;
	int m_onlyView;
	GridPreview m_preview;
};

[[noreturn]] void unknownType(const openvdb::GridBase &grid)
{
	OPENVDB_THROW(openvdb::TypeError, "OstrelVDB::previewGrid: no preview for grid type " + grid.type());
}

/// The picture of the grid framed by the index box (the grid's active box when empty): the three
/// views side by side, or only the one along onlyView.
GridPreview preview(const openvdb::GridBase &grid, int size, const CoordBBox &frame, int onlyView)
{
	if (size < 1 || size > OstrelVDB::maxPreviewSize)
	{
		OPENVDB_THROW(openvdb::ValueError, "OstrelVDB::previewGrid: size " + std::to_string(size) + " is not from 1 to " +
		                                       std::to_string(OstrelVDB::maxPreviewSize));
	}
	const CoordBBox box = frame.empty() ? grid.evalActiveVoxelBoundingBox() : frame;
	if (box.empty())
	{
		if (!grid.apply<openvdb::GridTypes>([](const auto &) {}))
		{
			unknownType(grid);
		}
		return blankPreview(onlyView < 0 ? 3 * size + 2 * g_gap : size, size);
	}
	Preview preview(box, size, onlyView);
	bool known = false;
	// Isolated: a thread waiting inside the loops must not take up a caller's outer task, which
	// may wait for a lock the caller holds.
	tbb::this_task_arena::isolate([&] { known = grid.apply<openvdb::GridTypes>(preview); });
	if (!known)
	{
		unknownType(grid);
	}
	return std::move(preview.result());
}

} // namespace

OstrelVDB::GridPreview OstrelVDB::previewGrid(const openvdb::GridBase &grid, int size)
{
	return preview(grid, size, CoordBBox(), -1);
}

OstrelVDB::GridPreview OstrelVDB::previewGridView(const openvdb::GridBase &grid, int axis, int size, const openvdb::CoordBBox &frame)
{
	if (axis < 0 || axis > 2)
	{
		OPENVDB_THROW(openvdb::ValueError, "OstrelVDB::previewGridView: axis " + std::to_string(axis) + " is not 0, 1 or 2");
	}
	return preview(grid, size, frame, axis);
}

void OstrelVDB::writePng(const GridPreview &preview, const std::string &path)
{
	if (preview.width < 1 || preview.height < 1 || preview.rgb.size() != size_t(preview.width) * size_t(preview.height) * 3)
	{
		OPENVDB_THROW(openvdb::ValueError, "OstrelVDB::writePng: " + std::to_string(preview.rgb.size()) + " bytes for " +
		                                       std::to_string(preview.width) + " by " + std::to_string(preview.height) + " pixels");
	}
	png_image image;
	std::memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	image.width = static_cast<png_uint_32>(preview.width);
	image.height = static_cast<png_uint_32>(preview.height);
	image.format = PNG_FORMAT_RGB;
	// libpng's simplified writer removes a file it could not finish.
	if (!png_image_write_to_file(&image, path.c_str(), 0, preview.rgb.data(), 0, nullptr))
	{
		const std::string message = image.message;
		png_image_free(&image);
		throw Ostrel::IOException("OstrelVDB::writePng: cannot write " + path + ": " + message);
	}
}
