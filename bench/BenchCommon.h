// Shared pieces of the benchmarks: the data set, resident grids, OpenVDB's grid writers, the
// stream devices the plain side writes into, and peak-memory readings.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <Imath/ImathBox.h>
#include <benchmark/benchmark.h>
#include <boost/iostreams/categories.hpp>

#include <openvdb/Grid.h>
#include <openvdb/openvdb.h>

#include "BenchData.h"
#include "ReferenceMurmurHash3.h"

namespace OstrelVDBBench
{

/// The folder with the generated files, and whether it holds the tiny set; set once by main
/// before registration.
void setDataFolder(const std::string &folder, bool tiny);
/// True for the tiny data set, where the synthetic inputs shrink too.
bool tinyDataSet();
/// The full name of one of the data set's files.
std::string dataFile(const char *file);

/// Registers OpenVDB's types; cheap to call again.
void initializeOpenVDB();

/// The grid of a data set file read in full (no delayed loading), loaded once per run and
/// shared by every benchmark that hashes or serialises it.
openvdb::FloatGrid::Ptr residentGrid(const char *file, const std::string &gridName);

/// The grid's name and file for the benchmarks that work on one grid.
struct GridFile
{
	const char *label; // the data set's short name in benchmark names
	const char *file;
	std::string gridName;
};
/// small, fog and large: one grid each.
const std::vector<GridFile> &singleGridFiles();

/// Every data set file with its short name, from the smallest to the largest.
const std::vector<std::pair<const char *, const char *>> &allFiles();

/// The bound a caller computes with OpenVDB alone: each grid's recorded index box padded by
/// half a voxel, taken to world space, narrowed to single precision and merged.
Imath::Box3d plainWorldBound(const openvdb::GridPtrVec &grids);

/// Writes a grid with OpenVDB's writers as a hash sees it: metadata, topology, buffers,
/// transform, with default stream metadata attached to the stream.
void writeGrid(std::ostream &os, const openvdb::GridBase &grid);

/// A std::ostream target that drops everything, without a buffer of its own.
class DiscardingStreamBuf : public std::streambuf
{
  protected:
	int_type overflow(int_type c) override { return traits_type::not_eof(c); }
	std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

/// A boost iostreams sink that drops everything.
struct DiscardingSink
{
	using char_type = char;
	using category = boost::iostreams::sink_tag;
	std::streamsize write(const char *, std::streamsize n) { return n; }
};

/// A boost iostreams sink that hashes each chunk with the reference MurmurHash3.
struct ReferenceMurmurSink
{
	using char_type = char;
	using category = boost::iostreams::sink_tag;
	uint64_t *h1;
	uint64_t *h2;
	std::streamsize write(const char *s, std::streamsize n)
	{
		referenceMurmurHash3(s, static_cast<size_t>(n), *h1, *h2);
		return n;
	}
};

/// The bytes a grid serialises to through a 4096-byte boost stream, and the chunks in which
/// that stream delivers them.
struct SerialisedGrid
{
	std::vector<char> bytes;
	std::vector<size_t> chunks;
};
/// Serialised once per run and kept.
const SerialisedGrid &serialisedGrid(const char *file, const std::string &gridName);

/// Peak resident memory: reset to the current size, then read.
class PeakMemory
{
  public:
	/// False when the kernel does not let the process reset its peak.
	static bool reset();
	/// VmHWM, in bytes.
	static int64_t peak();
	/// VmRSS, in bytes.
	static int64_t current();
};

/// appendRaw over the grid's serialised bytes in the chunks of the 4096-byte stream, timed by hand:
/// the hash alone, without the writers.
void appendRawChunks(benchmark::State &state, const GridFile &gridFile);

/// Every grid of many.vdb read in full (no delayed loading), so that no timed hash waits for the
/// file; loaded once per run.
const openvdb::GridPtrVec &manyGrids();

/// Starts measuring the peak resident size: freed heap handed back first, so that growth shows
/// instead of being served from pages already resident, then the peak reset. The resident size
/// now, or -1 with the benchmark skipped when the peak cannot be reset.
inline int64_t startPeakMeasurement(benchmark::State &state)
{
	::malloc_trim(0);
	if (!PeakMemory::reset())
	{
		state.SkipWithError("cannot reset the peak resident size through /proc/self/clear_refs");
		return -1;
	}
	return PeakMemory::current();
}

/// Peak resident growth of one hash, with freed heap handed back first so that the growth
/// shows instead of being served from pages already resident.
template <typename Hash> void measureGrowth(benchmark::State &state, const GridFile &gridFile, Hash &&hash)
{
	openvdb::FloatGrid::Ptr grid = residentGrid(gridFile.file, gridFile.gridName);
	const SerialisedGrid &serialised = serialisedGrid(gridFile.file, gridFile.gridName);
	// Once beforehand, so that what a first call sets up for good (a thread pool, statics) is
	// not taken for growth of the hash.
	hash(grid);
	int64_t growth = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		const int64_t before = startPeakMeasurement(state);
		if (before < 0)
		{
			return;
		}
		state.ResumeTiming();
		hash(grid);
		state.PauseTiming();
		growth = std::max(growth, PeakMemory::peak() - before);
		state.ResumeTiming();
	}
	state.counters["peak_growth_bytes"] = static_cast<double>(growth);
	state.counters["grid_bytes"] = static_cast<double>(grid->memUsage());
	state.counters["serialised_bytes"] = static_cast<double>(serialised.bytes.size());
}

/// Registers a benchmark measured in wall-clock time, as every benchmark here is.
benchmark::internal::Benchmark *addBenchmark(const std::string &name, std::function<void(benchmark::State &)> body);

} // namespace OstrelVDBBench
