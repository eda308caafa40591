// Test helper: a small points grid, kept apart from VDBTestFiles.h for the weight of OpenVDB's
// points headers.
#pragma once

#include <string>
#include <vector>

#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointDataGrid.h>

#include "VDBTestFiles.h"

namespace OstrelVDBTest
{

/// A points grid of count points along a slanted line, voxel size 0.25, positions uncompressed.
inline openvdb::points::PointDataGrid::Ptr makePointsGrid(const std::string &name, int count)
{
	initializeOpenVDB();
	std::vector<openvdb::Vec3R> positions;
	for (int i = 0; i < count; ++i)
	{
		positions.emplace_back(0.1 * i, 0.05 * (i % 37), -0.02 * (i % 11));
	}
	const openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(0.25);
	openvdb::points::PointDataGrid::Ptr grid =
	    openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(positions, *transform);
	grid->setName(name);
	return grid;
}

} // namespace OstrelVDBTest
