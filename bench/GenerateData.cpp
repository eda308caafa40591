// Writes the benchmark data set with OpenVDB itself: level sets, a fog volume, many small
// grids and a file without grids. Does nothing when the folder already holds the same set.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include "BenchData.h"

namespace fs = std::filesystem;
using namespace OstrelVDBBench;

namespace
{

// The size of a voxel in world units. Radii in Sizes are in voxels and get multiplied by it, so 20
// voxels become a radius of 2.0. The half width below stays in voxels.
constexpr float g_voxelSize = 0.1f;
constexpr float g_halfWidth = 3.0f;

// The fields are also written to the manifest in main. A new field needs a line there too, or
// changing its value would not cause the data to be regenerated.
struct Sizes
{
	double smallRadius;  // in voxels
	int64_t largeVoxels; // active voxels wanted in the large level set
	double fogRadius;    // in voxels
	double manyRadius;   // in voxels
	int frames;          // of the sequence
	double frameRadius;  // in voxels, of the first frame
};

// A narrow-band sphere of radius r has about 4 pi r^2 (2 halfWidth) active voxels.
double radiusForActiveVoxels(int64_t voxels)
{
	// The area formula solved for r: 100000000 voxels divided by about 75.4 is about 1326000,
	// whose root gives a radius of roughly 1152 voxels.
	return std::sqrt(static_cast<double>(voxels) / (4.0 * M_PI * 2.0 * g_halfWidth));
}

openvdb::FloatGrid::Ptr sphere(const std::string &name, double radiusInVoxels, const openvdb::Vec3f &centre)
{
	// Radius and centre are in world units here, while the half width is in voxels.
	openvdb::FloatGrid::Ptr grid = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(
	    static_cast<float>(radiusInVoxels * g_voxelSize), centre, g_voxelSize, g_halfWidth);
	grid->setName(name);
	return grid;
}

// Writes through a temporary name, so an interrupted run never leaves a half-written file
// under the final name.
void write(const fs::path &path, const openvdb::GridPtrVec &grids)
{
	// The temporary file sits beside the final one, so the rename stays within one file system and
	// replaces an older file in a single step.
	const fs::path partial = path.string() + ".partial";
	openvdb::io::File file(partial.string());
	file.write(grids);
	file.close();
	fs::rename(partial, path);

	openvdb::Index64 active = 0;
	for (const openvdb::GridBase::Ptr &grid : grids)
	{
		active += grid->activeVoxelCount();
	}
	std::cout << "  " << path.filename().string() << ": " << grids.size() << " grid(s), " << active << " active voxels, "
	          << fs::file_size(path) << " bytes" << std::endl;
}

void generate(const fs::path &folder, const Sizes &sizes)
{
	write(folder / Files::small, {sphere(levelSetGridName, sizes.smallRadius, openvdb::Vec3f(0.0f))});
	write(folder / Files::large, {sphere(levelSetGridName, radiusForActiveVoxels(sizes.largeVoxels), openvdb::Vec3f(0.0f))});

	openvdb::FloatGrid::Ptr fog = sphere(fogGridName, sizes.fogRadius, openvdb::Vec3f(1.0f, 2.0f, 3.0f));
	// Converts the grid in place, so it keeps the name and transform that sphere gave it.
	openvdb::tools::sdfToFogVolume(*fog);
	write(folder / Files::fog, {fog});

	openvdb::GridPtrVec many;
	for (int i = 0; i < manyGridCount; ++i)
	{
		// Twice the diameter between centres. With a radius of 6 voxels that is 24 voxels, or 2.4
		// world units, while a sphere with its band spans about 18, so neighbours stay apart.
		const float step = static_cast<float>(4.0 * sizes.manyRadius * g_voxelSize);
		// The index's digits give the position: grid 137 sits at x 7, y 3, z 1. Two hundred grids
		// fill a block of 10 by 10 by 2.
		const openvdb::Vec3f centre(step * static_cast<float>(i % 10), step * static_cast<float>((i / 10) % 10),
		                            step * static_cast<float>(i / 100));
		many.push_back(sphere(manyGridName(i), sizes.manyRadius, centre));
	}
	write(folder / Files::many, many);

	write(folder / Files::empty, {});

	fs::create_directories(folder / Files::sequence);
	for (int i = 0; i < sizes.frames; ++i)
	{
		const fs::path path = folder / sequenceFrameName(i);
		// The radius grows by one voxel per frame and starts over every ten frames: from 12, frame
		// 13 gets 15.
		const openvdb::FloatGrid::Ptr grid = sphere(levelSetGridName, sizes.frameRadius + double(i % 10), openvdb::Vec3f(0.0f));
		const fs::path partial = path.string() + ".partial";
		openvdb::io::File file(partial.string());
		file.write({grid});
		file.close();
		fs::rename(partial, path);
	}
	std::cout << "  " << Files::sequence << ": " << sizes.frames << " frames of one level set each" << std::endl;

	const fs::path longNamed = folder / Files::longNamed;
	// Creating a link fails if the name is taken, so one from an earlier run goes first. Removal
	// affects the link and not its target, and a missing link is no error.
	fs::remove(longNamed);
	// The target is a bare file name, resolved from the link's own folder, so the data folder can
	// be moved as a whole.
	fs::create_symlink(Files::small, longNamed);
}

std::string readText(const fs::path &path)
{
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

int usage()
{
	std::cerr << "usage: ostrelvdb_bench_data FOLDER [--tiny] [--large-voxels N]" << std::endl;
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	fs::path folder;
	bool tiny = false;
	int64_t largeVoxels = 100000000;
	// Options and the folder may come in any order. An unknown option, a second folder or a
	// trailing --large-voxels without a number ends in the usage message.
	for (int i = 1; i < argc; ++i)
	{
		const std::string arg = argv[i];
		if (arg == "--tiny")
		{
			tiny = true;
		}
		else if (arg == "--large-voxels" && i + 1 < argc)
		{
			largeVoxels = std::stoll(argv[++i]);
		}
		else if (folder.empty() && !arg.empty() && arg[0] != '-')
		{
			folder = arg;
		}
		else
		{
			return usage();
		}
	}
	if (folder.empty())
	{
		return usage();
	}

	// The tiny set has its own fixed voxel count, so --large-voxels has no effect together with
	// --tiny.
	const Sizes sizes =
	    tiny ? Sizes{6.0, 200000, 16.0, 3.0, tinySequenceFrameCount, 6.0} : Sizes{20.0, largeVoxels, 100.0, 6.0, sequenceFrameCount, 12.0};
	// Doubles as the key for deciding whether the data is current: the text is compared as a
	// whole, so a different size or OpenVDB version leads to a new set.
	std::ostringstream manifest;
	manifest << "ostrelvdb-bench-data 1\n"
	         << "openvdb " << openvdb::getLibraryVersionString() << "\n"
	         << "small-radius " << sizes.smallRadius << "\nlarge-voxels " << sizes.largeVoxels << "\nfog-radius " << sizes.fogRadius
	         << "\nmany-radius " << sizes.manyRadius << "\nframes " << sizes.frames << "\nframe-radius " << sizes.frameRadius << "\n";

	try
	{
		fs::create_directories(folder);
		const fs::path manifestPath = folder / Files::manifest;
		if (fs::exists(manifestPath) && readText(manifestPath) == manifest.str())
		{
			std::cout << "data set in " << folder.string() << " is up to date" << std::endl;
			return 0;
		}
		// Removed before any data is written, so a run that stops halfway leaves no manifest and
		// the next run generates everything again.
		fs::remove(manifestPath);

		openvdb::initialize();
		std::cout << "writing the data set into " << folder.string() << std::endl;
		generate(folder, sizes);

		std::ofstream out(manifestPath);
		out << manifest.str();
		if (!out)
		{
			throw std::runtime_error("cannot write " + manifestPath.string());
		}
	}
	catch (const std::exception &e)
	{
		std::cerr << "ostrelvdb_bench_data: " << e.what() << std::endl;
		return 1;
	}
	return 0;
}
