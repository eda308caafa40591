// The pipelined grid hash against the sequential one: the same value for grids of every size and
// for points, under every TBB limit and inside a busy pool, and a writer's exception passed through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/io/io.h>
#include <openvdb/openvdb.h>
#include <openvdb/points/PointAttribute.h>
#include <openvdb/points/PointGroup.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "hash/GridHash.h"
#include "PointsTestFiles.h"
#include "util/TaskHandOff.h"
#include "VDBTestFiles.h"

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace
{

// Counts what a writer writes, without keeping it.
class CountingStreamBuf : public std::streambuf
{
  public:
	uint64_t count() const { return m_count; }

  protected:
	int_type overflow(int_type c) override
	{
		m_count += traits_type::eq_int_type(c, traits_type::eof()) ? 0 : 1;
		return traits_type::not_eof(c);
	}
	std::streamsize xsputn(const char *, std::streamsize n) override
	{
		m_count += static_cast<uint64_t>(n);
		return n;
	}

  private:
	uint64_t m_count = 0;
};

// The length of the grid's serialisation as the hash sees it.
uint64_t serialisedSize(const openvdb::GridBase &grid)
{
	openvdb::io::StreamMetadata::Ptr streamMetadata(new openvdb::io::StreamMetadata);
	CountingStreamBuf buffer;
	std::ostream stream(&buffer);
	openvdb::io::setStreamMetadataPtr(stream, streamMetadata, true);
	grid.writeMeta(stream);
	grid.writeTopology(stream);
	grid.writeBuffers(stream);
	grid.transform().write(stream);
	return buffer.count();
}

// A dense block of leaves whose values all differ, so that chunks handed over out of order or
// twice change the hash.
openvdb::FloatGrid::Ptr denseGrid(int edge)
{
	openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
	if (edge > 0)
	{
		grid->tree().denseFill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(edge - 1)), 1.0f, true);
	}
	uint32_t state = 12345;
	for (auto leaf = grid->tree().beginLeaf(); leaf; ++leaf)
	{
		for (openvdb::Index i = 0; i < openvdb::FloatTree::LeafNodeType::SIZE; ++i)
		{
			state = state * 1664525u + 1013904223u;
			leaf->setValueOnly(i, static_cast<float>(state >> 8));
		}
	}
	grid->setName("dense");
	return grid;
}

// Pads the grid's serialisation with a string item to a multiple of unit, moved by offset bytes.
openvdb::FloatGrid::Ptr paddedTo(openvdb::FloatGrid::Ptr grid, uint64_t unit, int offset)
{
	grid->insertMeta("padding", openvdb::StringMetadata(""));
	const uint64_t unpadded = serialisedSize(*grid);
	uint64_t size = (unpadded + unit - 1) / unit * unit + offset;
	size += size < unpadded ? unit : 0;
	grid->insertMeta("padding", openvdb::StringMetadata(std::string(size - unpadded, 'p')));
	if (serialisedSize(*grid) != size)
	{
		throw std::logic_error("paddedTo - the padding does not add its length");
	}
	return grid;
}

struct SizeCase
{
	const char *label;
	openvdb::FloatGrid::Ptr (*make)();
};

constexpr uint64_t g_chunk = 4096;
constexpr uint64_t g_slot = 64 * g_chunk;

const SizeCase g_sizeCases[] = {
    {"Empty", [] { return denseGrid(0); }},
    {"OneLeaf", [] { return denseGrid(8); }},
    {"EndsOnFirstChunk", [] { return paddedTo(denseGrid(0), g_chunk, 0); }},
    {"EndsOnAChunk", [] { return paddedTo(denseGrid(32), g_chunk, 0); }},
    {"OneByteIntoAChunk", [] { return paddedTo(denseGrid(32), g_chunk, 1); }},
    {"EndsOnASlot", [] { return paddedTo(denseGrid(48), g_slot, 0); }},
    {"OneByteShortOfASlot", [] { return paddedTo(denseGrid(48), g_slot, -1); }},
    // The ring holds 16 slots: these wrap around it many times.
    {"EndsOnAChunkAfterManyRings", [] { return paddedTo(denseGrid(160), g_chunk, 0); }},
    {"ManyRings", [] { return denseGrid(200); }},
    {"LevelSet", [] { return openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(5.0f, openvdb::Vec3f(1.0f), 0.1f); }},
};

// OpenVDB builds and frees trees with TBB tasks: the test grids are built and freed on one thread
// alone, so that only the hashes run in parallel here.
template <typename Work> void onOneThread(Work &&work)
{
	tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
	work();
}

// 0: no limit of our own.
const size_t g_threadLimits[] = {1, 2, 0};

class GridHashPaths : public ::testing::TestWithParam<std::tuple<size_t, size_t>>
{
  public:
	// Each case runs in a process of its own under CTest: only its own grid is built.
	static const openvdb::FloatGrid::Ptr &grid(size_t caseIndex)
	{
		s_grids.resize(std::size(g_sizeCases));
		if (!s_grids[caseIndex])
		{
			OstrelVDBTest::initializeOpenVDB();
			onOneThread([caseIndex] { s_grids[caseIndex] = g_sizeCases[caseIndex].make(); });
		}
		return s_grids[caseIndex];
	}
	static void TearDownTestSuite()
	{
		onOneThread([] { s_grids.clear(); });
	}

  private:
	static std::vector<openvdb::FloatGrid::Ptr> s_grids;
};

std::vector<openvdb::FloatGrid::Ptr> GridHashPaths::s_grids;

TEST_P(GridHashPaths, PipelinedEqualsSequential)
{
	const auto [caseIndex, threads] = GetParam();
	const openvdb::FloatGrid::Ptr &grid = GridHashPaths::grid(caseIndex);
	const Ostrel::MurmurHash expected = OstrelVDB::gridHashSequential(*grid);
	std::unique_ptr<tbb::global_control> limit;
	if (threads)
	{
		limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
	}
	EXPECT_EQ(OstrelVDB::gridHashPipelined(*grid), expected);
	EXPECT_EQ(OstrelVDB::gridHash(*grid), expected);
	// In an arena of one thread, where no task can run beside the caller.
	tbb::task_arena single(1);
	single.execute([&] { EXPECT_EQ(OstrelVDB::gridHashPipelined(*grid), expected); });
}

INSTANTIATE_TEST_SUITE_P(SizesAndLimits, GridHashPaths,
                         ::testing::Combine(::testing::Range(size_t(0), std::size(g_sizeCases)), ::testing::ValuesIn(g_threadLimits)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>> &info)
                         {
	                         const size_t threads = std::get<1>(info.param);
	                         return std::string(g_sizeCases[std::get<0>(info.param)].label) + "_" +
	                                (threads ? std::to_string(threads) + "Threads" : std::string("AllThreads"));
                         });

// Points grids take the pipeline too once large: their writers pass over the leaves several times
// (attribute descriptors, then each attribute's values in pages), keeping state in the stream's
// metadata between leaves.
TEST(GridHashPoints, PipelinedEqualsSequentialForPoints)
{
	openvdb::points::PointDataGrid::Ptr grid;
	onOneThread(
	    [&]
	    {
		    grid = OstrelVDBTest::makePointsGrid("points", 50000);
		    openvdb::points::appendAttribute<float>(grid->tree(), "pscale", 0.5f);
		    openvdb::points::appendGroup(grid->tree(), "tagged");
	    });
	// More than two rings long, so that slots are handed over and reused between the writers'
	// passes.
	ASSERT_GT(serialisedSize(*grid), 2 * 16 * g_slot);
	const Ostrel::MurmurHash expected = OstrelVDB::gridHashSequential(*grid);
	for (const size_t threads : g_threadLimits)
	{
		std::unique_ptr<tbb::global_control> limit;
		if (threads)
		{
			limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
		}
		EXPECT_EQ(OstrelVDB::gridHashPipelined(*grid), expected) << "limit " << threads;
		EXPECT_EQ(OstrelVDB::gridHash(*grid), expected) << "limit " << threads;
	}
	onOneThread([&] { grid.reset(); });
}

// Every worker hashing a grid of its own, so that each pipeline's task finds the pool busy.
TEST(GridHashBusyPool, PipelinesInsideASaturatedParallelForAgree)
{
	for (const size_t threads : g_threadLimits)
	{
		std::unique_ptr<tbb::global_control> limit;
		if (threads)
		{
			limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
		}
		// A few rings long, and hashed many times over.
		openvdb::FloatGrid::Ptr grid;
		onOneThread([&] { grid = denseGrid(112); });
		const Ostrel::MurmurHash expected = OstrelVDB::gridHashSequential(*grid);
		const size_t count = 3 * static_cast<size_t>(tbb::this_task_arena::max_concurrency());
		std::vector<Ostrel::MurmurHash> hashes(count);
		// Through the library's own loop, whose hand-offs ThreadSanitizer sees.
		OstrelVDB::parallelFor(tbb::blocked_range<size_t>(0, count, 1),
		                       [&](const tbb::blocked_range<size_t> &range)
		                       {
			                       for (size_t index = range.begin(); index != range.end(); ++index)
			                       {
				                       hashes[index] = OstrelVDB::gridHashPipelined(*grid);
			                       }
		                       });
		for (size_t index = 0; index < count; ++index)
		{
			EXPECT_EQ(hashes[index], expected) << "grid " << index << " of " << count << ", limit " << threads;
		}
		onOneThread([&] { grid.reset(); });
	}
}

// A metadata item whose writer throws, after whatever was written before it.
class WriterFailure : public std::runtime_error
{
  public:
	using std::runtime_error::runtime_error;
};

class ThrowingMetadata : public openvdb::Metadata
{
  public:
	static const char *staticTypeName() { return "ostrelvdb_test_throwing"; }
	static openvdb::Metadata::Ptr create() { return openvdb::Metadata::Ptr(new ThrowingMetadata); }

	openvdb::Name typeName() const override { return staticTypeName(); }
	openvdb::Metadata::Ptr copy() const override { return create(); }
	void copy(const openvdb::Metadata &) override {}
	std::string str() const override { return "throwing"; }
	bool asBool() const override { return true; }
	openvdb::Index32 size() const override { return 4; }

  protected:
	void readValue(std::istream &is, openvdb::Index32 numBytes) override { is.ignore(numBytes); }
	void writeValue(std::ostream &) const override { throw WriterFailure("ThrowingMetadata::writeValue - refused"); }
};

TEST(GridHashFailure, WriterExceptionPassesThroughEitherPath)
{
	OstrelVDBTest::initializeOpenVDB();
	if (!openvdb::Metadata::isRegisteredType(ThrowingMetadata::staticTypeName()))
	{
		openvdb::Metadata::registerType(ThrowingMetadata::staticTypeName(), ThrowingMetadata::create);
	}
	// Items are written in name order: many slots go through the ring before the throw.
	openvdb::FloatGrid::Ptr grid;
	onOneThread([&] { grid = denseGrid(32); });
	grid->insertMeta("a_large_item", openvdb::StringMetadata(std::string(40 * g_slot, 'a')));
	grid->insertMeta("z_throwing", ThrowingMetadata());
	for (const size_t threads : g_threadLimits)
	{
		std::unique_ptr<tbb::global_control> limit;
		if (threads)
		{
			limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
		}
		EXPECT_THAT([&] { OstrelVDB::gridHashSequential(*grid); }, ThrowsMessage<WriterFailure>(HasSubstr("refused")));
		EXPECT_THAT([&] { OstrelVDB::gridHashPipelined(*grid); }, ThrowsMessage<WriterFailure>(HasSubstr("refused")));
	}
	// Nothing of the failed pipelines is left behind to disturb the next one.
	grid->removeMeta("z_throwing");
	EXPECT_EQ(OstrelVDB::gridHashPipelined(*grid), OstrelVDB::gridHashSequential(*grid));
	onOneThread([&] { grid.reset(); });
}

} // namespace
