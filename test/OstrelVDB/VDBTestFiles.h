// Test helpers: a fresh temporary folder per test and small .vdb files written by OpenVDB itself.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

namespace OstrelVDBTest
{

/// Registers OpenVDB's types; cheap to call again.
inline void initializeOpenVDB()
{
	static const bool initialized = (openvdb::initialize(), true);
	(void)initialized;
}

/// A new, empty folder under the system's temporary folder, removed with everything in it
/// when the object goes.
class TemporaryDirectory
{
  public:
	TemporaryDirectory()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "ostrelvdb-test-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
		{
			throw std::runtime_error("TemporaryDirectory - cannot create a folder from " + pattern);
		}
		m_path = pattern;
	}

	~TemporaryDirectory()
	{
		std::error_code ignored;
		std::filesystem::remove_all(m_path, ignored);
	}

	TemporaryDirectory(const TemporaryDirectory &) = delete;
	TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

	const std::filesystem::path &path() const { return m_path; }
	/// The full name of a file in the folder (the file itself is not created).
	std::string file(const std::string &name) const { return (m_path / name).string(); }

  private:
	std::filesystem::path m_path;
};

/// Writes the grids, in order, with OpenVDB's writer. Without gridStatistics the grids get
/// no statistics metadata (no recorded bounding box, no voxel count).
inline void writeVDB(const std::string &fileName, const openvdb::GridPtrVec &grids, const openvdb::MetaMap &fileMeta = openvdb::MetaMap(),
                     bool gridStatistics = true)
{
	initializeOpenVDB();
	openvdb::io::File file(fileName);
	file.setGridStatsMetadataEnabled(gridStatistics);
	file.write(grids, fileMeta);
	file.close();
}

/// Writes a file that is not an OpenVDB file.
inline void writeText(const std::string &fileName, const std::string &text)
{
	std::ofstream out(fileName, std::ios::binary);
	out << text;
	if (!out)
	{
		throw std::runtime_error("writeText - cannot write " + fileName);
	}
}

/// A grid named name whose voxels in the inclusive index box [min, max] are active and hold
/// value, with a uniform voxel size and an optional translation. An inverted box gives an
/// empty grid.
template <typename GridT = openvdb::FloatGrid>
typename GridT::Ptr makeBoxGrid(const std::string &name, double voxelSize, const openvdb::Coord &min, const openvdb::Coord &max,
                                const typename GridT::ValueType &value, const openvdb::Vec3d &translation = openvdb::Vec3d(0.0))
{
	initializeOpenVDB();
	typename GridT::Ptr grid = GridT::create();
	grid->setName(name);
	openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(voxelSize);
	// Translating by zero would still change the map's type, and deep copies simplify it back.
	if (translation != openvdb::Vec3d(0.0))
	{
		transform->postTranslate(translation);
	}
	grid->setTransform(transform);
	const openvdb::CoordBBox box(min, max);
	if (!box.empty())
	{
		grid->denseFill(box, value, true);
	}
	return grid;
}

/// A grid with no active voxels.
template <typename GridT = openvdb::FloatGrid> typename GridT::Ptr makeEmptyGrid(const std::string &name, double voxelSize = 1.0)
{
	initializeOpenVDB();
	typename GridT::Ptr grid = GridT::create();
	grid->setName(name);
	grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
	return grid;
}

/// Takes the grid types out of OpenVDB's registry for the lifetime of the scope and puts them
/// back afterwards. Grids of those types already open stay usable, but reading one from a file
/// fails (openvdb::KeyError), which proves that an operation reads nothing and lets tests
/// provoke a failed read.
template <typename... GridTs> class UnregisteredGridTypes
{
  public:
	UnregisteredGridTypes()
	{
		initializeOpenVDB();
		(GridTs::unregisterGrid(), ...);
	}
	~UnregisteredGridTypes() { (registerAgain<GridTs>(), ...); }

	UnregisteredGridTypes(const UnregisteredGridTypes &) = delete;
	UnregisteredGridTypes &operator=(const UnregisteredGridTypes &) = delete;

  private:
	template <typename GridT> static void registerAgain()
	{
		if (!GridT::isRegistered())
		{
			GridT::registerGrid();
		}
	}
};

/// True when looking the grid up in object would read it from the file: with the grid types
/// unregistered, such a read fails and leaves the grid to be read.
template <typename... GridTs, typename ObjectT> bool lookupWouldRead(const ObjectT &object, const std::string &name)
{
	UnregisteredGridTypes<GridTs...> unregistered;
	try
	{
		object.findGrid(name);
		return false;
	}
	catch (const openvdb::KeyError &)
	{
		return true;
	}
}

} // namespace OstrelVDBTest
