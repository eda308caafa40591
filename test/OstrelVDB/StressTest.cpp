// Many threads on one object and one file at once, bounded in iterations: first access, hashing,
// equality and the other const queries on a shared unedited object; copies edited on different
// threads; scenes opened, navigated and dropped. Run under ThreadSanitizer as well.

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openvdb/openvdb.h>

#include "OpenFiles.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"
#include "VDBTestFiles.h"

using namespace OstrelVDBTest;
using ::testing::Each;
using ::testing::Eq;

namespace
{

const int g_threads = 12;
const int g_iterations = 20;
const size_t g_grids = 6;

// Runs body(thread index) on every thread at once, released together so that first accesses meet.
void onThreads(int count, const std::function<void(int)> &body)
{
	std::atomic<int> waiting(count);
	std::vector<std::thread> threads;
	for (int i = 0; i < count; ++i)
	{
		threads.emplace_back(
		    [&, i]
		    {
			    waiting.fetch_sub(1);
			    while (waiting.load() > 0)
			    {
				    std::this_thread::yield();
			    }
			    body(i);
		    });
	}
	for (std::thread &thread : threads)
	{
		thread.join();
	}
}

std::string gridName(size_t i)
{
	return "grid" + std::to_string(i);
}

class StressTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		initializeOpenVDB();
		openvdb::GridPtrVec grids;
		for (size_t i = 0; i < g_grids; ++i)
		{
			const int offset = static_cast<int>(i) * 10;
			grids.push_back(
			    makeBoxGrid(gridName(i), 0.5 + 0.1 * double(i), openvdb::Coord(offset), openvdb::Coord(offset + 7), float(i) + 1.0f));
		}
		writeVDB(m_fileName, grids);
	}

	static float valueAt(const openvdb::GridBase &grid, const openvdb::Coord &coord)
	{
		return static_cast<const openvdb::FloatGrid &>(grid).tree().getValue(coord);
	}

	TemporaryDirectory m_directory;
	const std::string m_fileName = m_directory.file("stress.vdb");
};

TEST_F(StressTest, ThreadsShareOneUneditedObject)
{
	const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
	const OstrelVDB::VDBObjectPtr twin = new OstrelVDB::VDBObject(m_fileName);
	const OstrelVDB::VDBObject &shared = *object;
	// An unread grid hashes as its descriptor; compared with the shared object, whose grids the
	// threads read before they compare, the twin must hold full grids too.
	for (size_t i = 0; i < g_grids; ++i)
	{
		static_cast<const OstrelVDB::VDBObject &>(*twin).findGrid(gridName(i));
	}

	struct Seen
	{
		std::vector<const openvdb::GridBase *> grids;
		Ostrel::MurmurHash hash;
		Imath::Box3f bound;
		size_t memory = 0;
		bool equal = true;
		size_t names = 0;
	};
	std::vector<Seen> seen(g_threads);

	onThreads(g_threads,
	          [&](int thread)
	          {
		          Seen &mine = seen[static_cast<size_t>(thread)];
		          for (int iteration = 0; iteration < g_iterations; ++iteration)
		          {
			          // Each thread starts at another grid, so that first reads of one grid meet reads of others.
			          for (size_t k = 0; k < g_grids; ++k)
			          {
				          const size_t i = (k + static_cast<size_t>(thread)) % g_grids;
				          const openvdb::GridBase::ConstPtr grid = shared.findGrid(gridName(i));
				          if (mine.grids.size() < g_grids)
				          {
					          mine.grids.resize(g_grids, nullptr);
				          }
				          if (iteration == 0)
				          {
					          mine.grids[i] = grid.get();
				          }
				          else if (mine.grids[i] != grid.get())
				          {
					          mine.grids[i] = nullptr;
				          }
			          }
			          mine.hash = shared.hash();
			          mine.equal = mine.equal && shared.isEqualTo(twin.get());
			          mine.bound = shared.bound();
			          mine.memory = shared.memoryUsage();
			          mine.names = shared.gridNames().size();
		          }
	          });

	for (size_t i = 0; i < g_grids; ++i)
	{
		const openvdb::GridBase *expected = shared.findGrid(gridName(i)).get();
		for (const Seen &mine : seen)
		{
			EXPECT_EQ(mine.grids[i], expected) << gridName(i) << ": every thread and every iteration sees the one grid read";
		}
	}
	for (const Seen &mine : seen)
	{
		EXPECT_EQ(mine.hash, shared.hash());
		EXPECT_TRUE(mine.equal);
		EXPECT_EQ(mine.bound, shared.bound());
		EXPECT_EQ(mine.memory, shared.memoryUsage());
		EXPECT_EQ(mine.names, g_grids);
	}
	EXPECT_TRUE(shared.unmodifiedFromFile());
}

TEST_F(StressTest, ThreadsHashAndCompareAChangedObjectForTheFirstTime)
{
	// A changed object hashes its grids: the first hash of each record is computed by whichever
	// thread comes first, and all must agree.
	const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
	object->removeGrid(gridName(0));
	const OstrelVDB::VDBObjectPtr reference = object->copy();
	const OstrelVDB::VDBObject &shared = *object;

	std::vector<Ostrel::MurmurHash> hashes(g_threads);
	std::vector<int> equal(g_threads, 1);
	onThreads(g_threads,
	          [&](int thread)
	          {
		          for (int iteration = 0; iteration < g_iterations; ++iteration)
		          {
			          hashes[static_cast<size_t>(thread)] = shared.hash();
			          equal[static_cast<size_t>(thread)] &= shared.isEqualTo(reference.get()) ? 1 : 0;
		          }
	          });

	EXPECT_THAT(hashes, Each(Eq(reference->hash())));
	EXPECT_THAT(equal, Each(Eq(1)));
}

TEST_F(StressTest, HashWhileTheSameRecordsAreReadIsOneOfTwoValues)
{
	// A record read by one thread while another hashes the object contributes its descriptor's
	// hash (with the file's name) or its content's, whichever it held at that moment; per record,
	// so with one grid the object has exactly two possible values.
	const OstrelVDB::VDBObjectPtr oneGridSource = new OstrelVDB::VDBObject(m_fileName);
	for (size_t i = 1; i < g_grids; ++i)
	{
		oneGridSource->removeGrid(gridName(i));
	}
	const OstrelVDB::VDBObjectPtr unread = oneGridSource->copy();
	const OstrelVDB::VDBObjectPtr read = oneGridSource->copy();
	static_cast<const OstrelVDB::VDBObject &>(*read).findGrid(gridName(0));
	const Ostrel::MurmurHash descriptorValue = unread->hash(), contentValue = read->hash();
	ASSERT_NE(descriptorValue, contentValue);

	std::vector<Ostrel::MurmurHash> seen;
	for (int iteration = 0; iteration < g_iterations; ++iteration)
	{
		const OstrelVDB::VDBObjectPtr object = oneGridSource->copy();
		const OstrelVDB::VDBObject &shared = *object;
		Ostrel::MurmurHash hashed;
		onThreads(2,
		          [&](int thread)
		          {
			          if (thread == 0)
			          {
				          shared.findGrid(gridName(0));
			          }
			          else
			          {
				          hashed = shared.hash();
			          }
		          });
		seen.push_back(hashed);
		EXPECT_EQ(shared.hash(), hashed) << "the value first computed stays cached";
	}
	EXPECT_THAT(seen, Each(::testing::AnyOf(Eq(descriptorValue), Eq(contentValue))));
}

TEST_F(StressTest, EditInPlaceIsOrderedAfterTheLastReaderLetGo)
{
	// The writable lookup edits in place once nobody else holds the grid; the reader's last reads
	// must happen before the edit. The main thread learns that the reader let go only from the
	// grid's count (a weak pointer's relaxed look), so only the lookup itself can order the two:
	// under ThreadSanitizer a missing acquire shows as a race on the voxels.
	for (int iteration = 0; iteration < g_iterations; ++iteration)
	{
		const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(m_fileName);
		object->findGrid(gridName(1));
		std::weak_ptr<const openvdb::GridBase> watched;
		float readValue = 0.0f;
		{
			openvdb::GridBase::ConstPtr held = static_cast<const OstrelVDB::VDBObject &>(*object).findGrid(gridName(1));
			watched = held;
			std::thread reader(
			    [held = std::move(held), &readValue]() mutable
			    {
				    readValue = valueAt(*held, openvdb::Coord(10));
				    held.reset();
			    });
			while (watched.use_count() > 1)
			{
				std::this_thread::yield();
			}
			openvdb::GridBase::Ptr editable = object->findGrid(gridName(1));
			EXPECT_EQ(editable.get(), watched.lock().get()) << "edited in place, not copied";
			static_cast<openvdb::FloatGrid &>(*editable).tree().setValue(openvdb::Coord(10), -1.0f);
			reader.join();
		}
		EXPECT_EQ(readValue, 2.0f);
	}
}

TEST_F(StressTest, CopiesTakenWhileTheSourceIsReadHoldWholeGrids)
{
	// A record copied while another thread reads its grid must come away with either the grid or
	// the descriptor and the file to read it from, never a descriptor alone (whose voxels would
	// all be the background).
	const int readers = g_threads / 2;
	std::atomic<int> failures(0);
	std::atomic<int> copies(0);
	auto holdsWholeGrids = [&](const OstrelVDB::VDBObject &object, size_t first)
	{
		for (size_t k = 0; k < g_grids; ++k)
		{
			const size_t i = (k + first) % g_grids;
			const openvdb::GridBase::ConstPtr grid = object.findGrid(gridName(i));
			if (!grid || valueAt(*grid, openvdb::Coord(static_cast<int>(i) * 10)) != float(i) + 1.0f)
			{
				++failures;
			}
		}
	};
	for (int iteration = 0; iteration < g_iterations; ++iteration)
	{
		const OstrelVDB::VDBObjectPtr source = new OstrelVDB::VDBObject(m_fileName);
		const OstrelVDB::VDBObject &shared = *source;
		std::atomic<int> readersLeft(readers);
		onThreads(g_threads,
		          [&](int thread)
		          {
			          if (thread < readers)
			          {
				          holdsWholeGrids(shared, static_cast<size_t>(thread));
				          --readersLeft;
				          return;
			          }
			          // Copies until the readers are done, so that copies meet the reads.
			          do
			          {
				          holdsWholeGrids(*shared.copy(), static_cast<size_t>(thread));
				          ++copies;
			          } while (readersLeft.load() > 0);
		          });
	}
	EXPECT_EQ(failures.load(), 0);
	EXPECT_GE(copies.load(), g_iterations * (g_threads - readers));
}

TEST_F(StressTest, CopiesEditedOnDifferentThreadsStayApart)
{
	const OstrelVDB::VDBObjectPtr source = new OstrelVDB::VDBObject(m_fileName);
	// Half the grids read before copying, half still to be read by the copies.
	for (size_t i = 0; i < g_grids; i += 2)
	{
		static_cast<const OstrelVDB::VDBObject &>(*source).findGrid(gridName(i));
	}
	const Ostrel::MurmurHash sourceHash = source->hash();
	std::vector<const openvdb::GridBase *> sourceGrids;
	for (size_t i = 0; i < g_grids; ++i)
	{
		sourceGrids.push_back(static_cast<const OstrelVDB::VDBObject &>(*source).findGrid(gridName(i)).get());
	}

	std::vector<Ostrel::MurmurHash> copyHashes(g_threads);
	std::vector<std::vector<const openvdb::GridBase *>> copyGrids(g_threads);
	// Each thread's last copy stays alive, so the addresses compared below belong to live grids
	// and cannot have been reused by another thread's later copy.
	std::vector<OstrelVDB::VDBObjectPtr> lastCopies(g_threads);
	std::atomic<int> failures(0);
	onThreads(g_threads,
	          [&](int thread)
	          {
		          for (int iteration = 0; iteration < g_iterations; ++iteration)
		          {
			          const OstrelVDB::VDBObjectPtr copy = source->copy();
			          std::vector<const openvdb::GridBase *> grids;
			          for (size_t i = 0; i < g_grids; ++i)
			          {
				          openvdb::GridBase::Ptr grid = copy->findGrid(gridName(i));
				          grids.push_back(grid.get());
				          openvdb::FloatGrid &floatGrid = static_cast<openvdb::FloatGrid &>(*grid);
				          const openvdb::Coord inside(static_cast<int>(i) * 10);
				          floatGrid.tree().setValue(inside, 1000.0f + float(thread));
				          if (floatGrid.tree().getValue(inside) != 1000.0f + float(thread))
				          {
					          ++failures;
				          }
			          }
			          copyHashes[static_cast<size_t>(thread)] = copy->hash();
			          copyGrids[static_cast<size_t>(thread)] = grids;
			          lastCopies[static_cast<size_t>(thread)] = copy;
		          }
	          });
	EXPECT_EQ(failures.load(), 0);

	// Every copy got grids of its own and a hash of its own; the source saw nothing of it.
	std::vector<const openvdb::GridBase *> all;
	for (const auto &grids : copyGrids)
	{
		all.insert(all.end(), grids.begin(), grids.end());
	}
	all.insert(all.end(), sourceGrids.begin(), sourceGrids.end());
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two objects share an edited grid";
	std::vector<Ostrel::MurmurHash> sortedHashes = copyHashes;
	std::sort(sortedHashes.begin(), sortedHashes.end());
	EXPECT_EQ(std::adjacent_find(sortedHashes.begin(), sortedHashes.end()), sortedHashes.end());

	EXPECT_TRUE(source->unmodifiedFromFile());
	EXPECT_EQ(source->hash(), sourceHash);
	for (size_t i = 0; i < g_grids; ++i)
	{
		const openvdb::GridBase::ConstPtr grid = static_cast<const OstrelVDB::VDBObject &>(*source).findGrid(gridName(i));
		EXPECT_EQ(grid.get(), sourceGrids[i]);
		EXPECT_EQ(valueAt(*grid, openvdb::Coord(static_cast<int>(i) * 10)), float(i) + 1.0f);
	}
}

TEST_F(StressTest, ThreadsOpenNavigateAndDropScenesOfOneFile)
{
	const Ostrel::InternedString vdb = Ostrel::InternedString::internedString("vdb");
	const size_t descriptorsBefore = openDescriptorCount();
	const OstrelScene::ConstSceneInterfacePtr sharedRoot =
	    OstrelScene::SceneInterface::create(m_fileName, OstrelScene::SceneInterface::Read);
	const Imath::Box3d expectedBound = sharedRoot->readBound(0.0);

	std::atomic<int> failures(0);
	onThreads(g_threads,
	          [&](int thread)
	          {
		          for (int iteration = 0; iteration < g_iterations; ++iteration)
		          {
			          // A scene of one's own, navigated and dropped.
			          {
				          const OstrelScene::SceneInterfacePtr root =
				              OstrelScene::SceneInterface::create(m_fileName, OstrelScene::SceneInterface::Read);
				          const OstrelScene::SceneInterfacePtr child = root->child(vdb);
				          const Ostrel::ConstObjectPtr object = child->readObject(0.0);
				          const auto *vdbObject = dynamic_cast<const OstrelVDB::VDBObject *>(object.get());
				          if (!vdbObject || child->readBound(0.0) != expectedBound ||
				              !vdbObject->findGrid(gridName(static_cast<size_t>(thread + iteration) % g_grids)))
				          {
					          ++failures;
				          }
			          }
			          // The shared scene: children made and dropped, its object read by all at once.
			          const OstrelScene::ConstSceneInterfacePtr child = sharedRoot->child(vdb);
			          const Ostrel::ConstObjectPtr object = child->readObject(0.0);
			          const auto *vdbObject = dynamic_cast<const OstrelVDB::VDBObject *>(object.get());
			          Ostrel::MurmurHash h;
			          child->hash(OstrelScene::SceneInterface::ObjectHash, 0.0, h);
			          if (!vdbObject || sharedRoot->readBound(0.0) != expectedBound ||
			              !vdbObject->findGrid(gridName(static_cast<size_t>(thread) % g_grids)) || child->scene({}) != sharedRoot)
			          {
				          ++failures;
			          }
		          }
	          });
	EXPECT_EQ(failures.load(), 0);

	const auto *object = dynamic_cast<const OstrelVDB::VDBObject *>(sharedRoot->child(vdb)->readObject(0.0).get());
	ASSERT_NE(object, nullptr);
	for (size_t i = 0; i < g_grids; ++i)
	{
		EXPECT_EQ(object->findGrid(gridName(i)).get(), object->findGrid(gridName(i)).get());
	}
	EXPECT_EQ(openDescriptorCount(), descriptorsBefore + 1) << "only the shared scene's file is still open";
}

} // namespace

TEST(StressTestManyLeaves, ThreadsMeetingOnAGridOfManyLeavesGetItDecodedOnceAndWhole)
{
	// A grid of many leaves is decoded by several tasks at once: every voxel, told apart by its
	// position, must come back where it was written, whichever thread asked first.
	initializeOpenVDB();
	const int side = 64;
	const openvdb::FloatGrid::Ptr source = openvdb::FloatGrid::create();
	source->setName("ramp");
	openvdb::FloatGrid::Accessor accessor = source->getAccessor();
	const auto valueOf = [](const openvdb::Coord &c) { return float(c.x() + side * (c.y() + side * c.z())); };
	for (auto it = openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(side - 1)).begin(); it; ++it)
	{
		accessor.setValue(*it, valueOf(*it));
	}
	ASSERT_GT(source->tree().leafCount(), 256u);
	TemporaryDirectory directory;
	const std::string fileName = directory.file("ramp.vdb");
	writeVDB(fileName, {source});

	for (int iteration = 0; iteration < 4; ++iteration)
	{
		const OstrelVDB::VDBObjectPtr object = new OstrelVDB::VDBObject(fileName);
		const OstrelVDB::VDBObject &shared = *object;
		std::vector<const openvdb::GridBase *> seen(4, nullptr);
		onThreads(4, [&](int thread) { seen[size_t(thread)] = shared.findGrid("ramp").get(); });
		EXPECT_THAT(seen, Each(Eq(seen[0])));

		const auto &grid = static_cast<const openvdb::FloatGrid &>(*shared.findGrid("ramp"));
		EXPECT_EQ(grid.tree().leafCount(), source->tree().leafCount());
		size_t wrong = 0;
		for (auto it = grid.tree().cbeginValueOn(); it; ++it)
		{
			wrong += *it != valueOf(it.getCoord());
		}
		EXPECT_EQ(wrong, 0u);
		EXPECT_EQ(grid.activeVoxelCount(), source->activeVoxelCount());
	}
}
