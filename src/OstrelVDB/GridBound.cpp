// The world bound of grids from their recorded index boxes, shared by the object and the sequence.
#include "GridBound.h"

#include "io/FileRegion.h"

using namespace OstrelVDB;

// Growing a world-space box grid by grid happens here, along with finding which scanned grid
// supplies the index box and naming what is absent when none does. The result is merged into, not
// reset, so the caller starts it empty and passes it through each call. The error is returned for
// the caller to throw.
void OstrelVDB::addIndexBox(Imath::Box3f &result, const openvdb::Vec3i &min, const openvdb::Vec3i &max,
                            const openvdb::math::Transform &transform)
{
	// OpenVDB records an empty grid as min INT_MAX, max INT_MIN; through the transform that
	// would become a box billions of units wide.
	if (min.x() > max.x() || min.y() > max.y() || min.z() > max.z())
	{
		return;
	}

	// Both corners are inclusive voxel centres, so a single voxel at 0 spans -0.5 to 0.5 instead
	// of collapsing to a point.
	const openvdb::BBoxd indexBox(openvdb::Vec3d(double(min.x()) - 0.5, double(min.y()) - 0.5, double(min.z()) - 0.5),
	                              openvdb::Vec3d(double(max.x()) + 0.5, double(max.y()) + 0.5, double(max.z()) + 0.5));
	const openvdb::BBoxd worldBox = transform.indexToWorld(indexBox);

	for (int axis = 0; axis < 3; ++axis)
	{
		const float lo = static_cast<float>(worldBox.min()[axis]);
		const float hi = static_cast<float>(worldBox.max()[axis]);
		if (lo < result.min[axis])
		{
			result.min[axis] = lo;
		}
		if (hi > result.max[axis])
		{
			result.max[axis] = hi;
		}
	}
}

const GridScan *OstrelVDB::boxedGrid(const FileScan &scan, size_t index)
{
	const GridScan *boxed = &scan.grids[index];
	// An instance that has a minimum but no complete box keeps to itself and ends as null below.
	if (!boxed->hasRecordedBox && boxed->boxMinAbsent && !boxed->instanceParent.empty())
	{
		const size_t parent = scan.indexOfUniqueName(boxed->instanceParent);
		// An index past the end means no such parent; only one level is followed.
		boxed = parent < scan.grids.size() ? &scan.grids[parent] : nullptr;
	}
	return boxed && boxed->hasRecordedBox ? boxed : nullptr;
}

const char *OstrelVDB::missingBoundEntry(const openvdb::GridBase &descriptor)
{
	// With both entries absent, the minimum is the one named.
	if (!descriptor[openvdb::GridBase::META_FILE_BBOX_MIN])
	{
		return openvdb::GridBase::META_FILE_BBOX_MIN;
	}
	if (!descriptor[openvdb::GridBase::META_FILE_BBOX_MAX])
	{
		return openvdb::GridBase::META_FILE_BBOX_MAX;
	}
	return nullptr;
}

openvdb::LookupError OstrelVDB::unboundedGridError(const std::string &gridName, const char *missingEntry)
{
	return openvdb::LookupError("VDBObject::bound - Cannot find metadata " + std::string(missingEntry) + " of grid \"" + clipped(gridName) +
	                            "\", which is still to be read: read it with findGrid, or write "
	                            "the file with grid statistics");
}
