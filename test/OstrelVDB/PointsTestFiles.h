// Test helper: a small points grid, kept apart from VDBTestFiles.h for the weight of OpenVDB's
// points headers.
#pragma once

#include <string>
#include <vector>

#include <openvdb/points/AttributeArrayString.h>
#include <openvdb/points/PointAttribute.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointDataGrid.h>
#include <openvdb/points/PointGroup.h>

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

/// What makePointsGridWithAttributes adds besides its points.
enum class ExtraLeaf
{
	None,
	// A leaf with no points but the others' descriptor: its arrays are empty.
	EmptySharingTheDescriptor,
	// A leaf with no attributes at all, as touchLeaf makes it: no descriptor is shared.
	EmptyWithoutAttributes,
};

/// Points with an attribute of every codec (null, truncated, fixed point, unit vector), a
/// strided and a uniform attribute, one with a default value, two groups and a string
/// attribute; clustered of them lie in one voxel, so that one leaf's arrays outgrow a page.
inline openvdb::points::PointDataGrid::Ptr makePointsGridWithAttributes(const std::string &name, int count, int clustered = 0,
                                                                        ExtraLeaf extra = ExtraLeaf::None)
{
	using namespace openvdb::points;
	initializeOpenVDB();
	std::vector<openvdb::Vec3R> positions;
	for (int i = 0; i < count; ++i)
	{
		positions.emplace_back(0.37 * i, 0.11 * (i % 53), -0.23 * (i % 17));
	}
	for (int i = 0; i < clustered; ++i)
	{
		positions.emplace_back(-20.0 + 1e-6 * i, -20.0, -20.0);
	}
	const openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(0.5);
	PointDataGrid::Ptr grid = createPointDataGrid<FixedPointCodec<false>, PointDataGrid>(positions, *transform);
	grid->setName(name);
	PointDataTree &tree = grid->tree();
	appendAttribute<float>(tree, "density");
	appendAttribute<float, TruncateCodec>(tree, "temperature");
	appendAttribute<openvdb::Vec3f, FixedPointCodec<true, UnitRange>>(tree, "colour");
	appendAttribute<openvdb::Vec3f, UnitVecCodec>(tree, "normal");
	appendAttribute<float>(tree, "weights", 0.0f, 3);
	const openvdb::TypedMetadata<int32_t> defaultId(-1);
	appendAttribute<int32_t>(tree, "id", 7, 1, true, &defaultId);
	appendAttribute(tree, "label", StringAttributeArray::attributeType());
	appendGroup(tree, "even");
	appendGroup(tree, "odd");

	StringMetaInserter inserter(tree.cbeginLeaf()->attributeSet().descriptorPtr()->getMetadata());
	inserter.insert("alpha");
	inserter.insert("beta");
	int n = 0;
	for (auto leaf = tree.beginLeaf(); leaf; ++leaf)
	{
		AttributeWriteHandle<float> density(leaf->attributeArray("density"));
		AttributeWriteHandle<float> temperature(leaf->attributeArray("temperature"));
		AttributeWriteHandle<openvdb::Vec3f> colour(leaf->attributeArray("colour"));
		AttributeWriteHandle<openvdb::Vec3f> normal(leaf->attributeArray("normal"));
		AttributeWriteHandle<float> weights(leaf->attributeArray("weights"));
		StringAttributeWriteHandle label(leaf->attributeArray("label"), leaf->attributeSet().descriptor().getMetadata());
		GroupWriteHandle even = leaf->groupWriteHandle("even"), odd = leaf->groupWriteHandle("odd");
		for (openvdb::Index i = 0; i < leaf->pointCount(); ++i, ++n)
		{
			density.set(i, 0.5f * float(n));
			temperature.set(i, 300.0f + float(n % 100));
			colour.set(i, openvdb::Vec3f(float(n % 7) / 7.0f, 0.5f, 1.0f));
			normal.set(i, openvdb::Vec3f(float(n % 3), 1.0f, 0.5f).unitSafe());
			for (openvdb::Index k = 0; k < 3; ++k)
			{
				weights.set(i, k, float(n + int(k)));
			}
			label.set(i, n % 3 == 0 ? "alpha" : (n % 3 == 1 ? "beta" : ""));
			(n % 2 ? odd : even).set(i, true);
		}
	}
	if (extra == ExtraLeaf::EmptySharingTheDescriptor)
	{
		const AttributeSet &shared = tree.cbeginLeaf()->attributeSet();
		tree.touchLeaf(openvdb::Coord(4000, 4000, 4000))->replaceAttributeSet(new AttributeSet(shared, 0), true);
	}
	else if (extra == ExtraLeaf::EmptyWithoutAttributes)
	{
		tree.touchLeaf(openvdb::Coord(-4000, 4000, 4000));
	}
	return grid;
}

} // namespace OstrelVDBTest
