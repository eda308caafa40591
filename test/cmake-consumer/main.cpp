// Writes a small grid with OpenVDB, opens the file through the scene layer and prints its bound.

#include <iostream>

#include <openvdb/openvdb.h>

#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"

int main(int argc, char **argv)
{
	if (argc != 2)
	{
		std::cerr << "usage: consumer FILE.vdb (written, then read back)\n";
		return 2;
	}
	openvdb::initialize();
	openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create();
	grid->setName("density");
	grid->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
	grid->denseFill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(3)), 1.0f, true);
	openvdb::io::File(argv[1]).write({grid});

	try
	{
		const OstrelScene::SceneInterfacePtr root = OstrelScene::SceneInterface::create(argv[1], OstrelScene::SceneInterface::Read);
		const Imath::Box3d bound = root->readBound(0.0);
		const auto object = boost::dynamic_pointer_cast<const OstrelVDB::VDBObject>(root->child("vdb")->readObject(0.0));
		std::cout << "bound " << bound.min << " " << bound.max << "\n";
		std::cout << "object " << (object ? object->typeName() : "missing") << " with " << (object ? object->gridNames().size() : 0)
		          << " grid(s)\n";
		// Index box [0, 3] padded by half a voxel, at 0.5 per voxel.
		const bool expected = bound.min == Imath::V3d(-0.25) && bound.max == Imath::V3d(1.75) && object && object->gridNames().size() == 1;
		return expected ? 0 : 1;
	}
	catch (const std::exception &e)
	{
		std::cerr << "consumer: " << e.what() << "\n";
		return 1;
	}
}
