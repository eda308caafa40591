#include "VoxelLoad.h"

#include "TaskHandOff.h"

#include <openvdb/openvdb.h>
#include <openvdb/points/PointDataGrid.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

namespace
{

// Every leaf is asked once, failures or not: a leaf whose load threw must never be asked again
// (OpenVDB would take its half-loaded values for its file information), and every other leaf
// then holds its values and no longer the file's mapping.
class LoadLeaves
{
  public:
	template <typename GridType> void operator()(const GridType &grid) const
	{
		using TreeType = typename GridType::TreeType;
		using LeafType = typename TreeType::LeafNodeType;
		openvdb::tree::LeafManager<const TreeType> leaves(grid.tree());
		leaves.foreach ([this](const LeafType &leaf, size_t) { loadLeaf(leaf); });
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_failure)
		{
			std::rethrow_exception(m_failure);
		}
	}

  private:
	template <typename LeafType> void loadLeaf(const LeafType &leaf) const
	{
		try
		{
			// Asking for a voxel makes the leaf load its buffer, as the tree's own
			// readNonresidentBuffers does one leaf at a time.
			leaf.getValue(openvdb::Index(0));
			if constexpr (std::is_same_v<LeafType, openvdb::points::PointDataTree::LeafNodeType>)
			{
				// Point attributes are read on their own, apart from the leaf's buffer.
				const openvdb::points::AttributeSet &attributes = leaf.attributeSet();
				for (size_t i = 0; i < attributes.size(); ++i)
				{
					attributes.getConst(i)->loadData();
				}
			}
		}
		catch (...)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_failure)
			{
				m_failure = std::current_exception();
			}
		}
	}

	mutable std::mutex m_mutex;
	mutable std::exception_ptr m_failure;
};

} // namespace

void OstrelVDB::loadAllVoxels(const openvdb::GridBase &grid)
{
	tbb::this_task_arena::isolate(
	    [&]
	    {
		    LoadLeaves load;
		    if (!grid.apply<openvdb::GridTypes>(load))
		    {
			    grid.readNonresidentBuffers();
		    }
	    });
}
