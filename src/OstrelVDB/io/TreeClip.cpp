// The clip of a tree to an index box as OpenVDB's Tree::clip makes it, node for node: the nodes a
// face of the box cuts clipped by our own code, in parallel, each cut tile made into the leaf
// OpenVDB's fill makes of it a mask word and a row of values at a time; then OpenVDB's prune.
#include "io/TreeClip.h"
#include "util/TaskHandOff.h"

#include <openvdb/openvdb.h>

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace OstrelVDB
{

namespace
{

using openvdb::Coord;
using openvdb::CoordBBox;
using openvdb::Index;

// A lower node's clip or prune takes microseconds: a task of fewer would cost more than it saves.
const size_t g_lowerNodesPerTask = 8;

// work(i) for every i below count, on TBB's workers when there is more than one task's worth.
template <typename Work> void forEachIndex(size_t count, size_t perTask, const Work &work)
{
	if (count <= perTask)
	{
		for (size_t i = 0; i < count; ++i)
		{
			work(i);
		}
		return;
	}
	parallelFor(tbb::blocked_range<size_t>(0, count, perTask),
	            [&](const tbb::blocked_range<size_t> &range)
	            {
		            for (size_t i = range.begin(); i < range.end(); ++i)
		            {
			            work(i);
		            }
	            });
}

// The tile is the background, inactive, bit for bit (and not NaN). Cut by the box, OpenVDB makes
// it into a node of background tiles or a leaf of background values, which its prune folds back
// into the tile it was: left alone, it gives the same tree.
template <typename ValueType> bool isBackgroundTile(const ValueType &value, bool active, const ValueType &background)
{
	return !active && value == background && std::memcmp(&value, &background, sizeof(ValueType)) == 0;
}

template <typename NodeT> CoordBBox childBounds(const NodeT &node, Index pos)
{
	const Coord xyz = node.offsetToGlobalCoord(pos);
	return CoordBBox(xyz, xyz.offsetBy(int(NodeT::ChildNodeType::DIM) - 1));
}

// The child made part of node, which owns it from here on.
template <typename NodeT, typename ChildT> ChildT *adopted(NodeT &node, std::unique_ptr<ChildT> child)
{
	if (!node.addChild(child.get()))
	{
		throw std::logic_error("a node clipped received a child outside its bounds");
	}
	return child.release();
}

// The child at pos of node: the one there, or one made of the tile there, as OpenVDB's fill makes it.
template <typename NodeT> typename NodeT::ChildNodeType *childOrTileMadeChild(NodeT &node, Index pos, const CoordBBox &bounds)
{
	using ChildT = typename NodeT::ChildNodeType;
	if (node.isChildMaskOn(pos))
	{
		return node.getTable()[pos].getChild();
	}
	return adopted(node, std::make_unique<ChildT>(bounds.min(), node.getTable()[pos].getValue(), node.isValueMaskOn(pos)));
}

// Calls visit(pos, bounds of the child there, the part of box inside them) for each child position
// of node meeting box, a box inside the node's bounds.
template <typename NodeT, typename Visit> void forEachChildMeeting(const CoordBBox &box, const Visit &visit)
{
	// Counted wide: the last child of a node at the end of the index range ends at its largest value.
	const int dim = int(NodeT::ChildNodeType::DIM);
	const Coord start = box.min() & -dim;
	for (int64_t x = start.x(); x <= box.max().x(); x += dim)
	{
		for (int64_t y = start.y(); y <= box.max().y(); y += dim)
		{
			for (int64_t z = start.z(); z <= box.max().z(); z += dim)
			{
				const Coord xyz{int(x), int(y), int(z)};
				const CoordBBox bounds(xyz, xyz.offsetBy(dim - 1));
				CoordBBox part = bounds;
				part.intersect(box);
				visit(NodeT::coordToOffset(xyz), bounds, part);
			}
		}
	}
}

//
// Leaves, a word of their masks at a time: a word per x, a byte of it per y, a bit per z.
//

using LeafMask = openvdb::util::NodeMask<3>;
using Word = LeafMask::Word;
static_assert(LeafMask::WORD_COUNT == 8 && sizeof(Word) == 8, "a leaf's mask is a word per x");

// The voxels of the leaf at origin that lie in box.
LeafMask voxelsInside(const Coord &origin, const CoordBBox &box)
{
	LeafMask inside;
	CoordBBox part(origin, origin.offsetBy(7));
	part.intersect(box);
	if (part.empty())
	{
		return inside;
	}
	const Coord lo = part.min() - origin, hi = part.max() - origin;
	const Word row = (Word(0xFF) >> (7 - (hi.z() - lo.z()))) << lo.z();
	Word slab = 0;
	for (int y = lo.y(); y <= hi.y(); ++y)
	{
		slab |= row << (8 * y);
	}
	for (int x = lo.x(); x <= hi.x(); ++x)
	{
		inside.template getWord<Word>(Index(x)) = slab;
	}
	return inside;
}

// Sets the bits of words where where is on, to on.
void setBits(Word *words, const LeafMask &where, bool on)
{
	for (Index i = 0; i < LeafMask::WORD_COUNT; ++i)
	{
		const Word w = where.template getWord<Word>(i);
		words[i] = on ? (words[i] | w) : (words[i] & ~w);
	}
}

Word *wordsOf(LeafMask &mask)
{
	return &mask.template getWord<Word>(0);
}

// Sets the values where where is on to value, a row (or a slab) at a time.
template <typename T> void assignWhere(T *values, const LeafMask &where, const T &value)
{
	for (Index x = 0; x < 8; ++x)
	{
		const Word word = where.template getWord<Word>(x);
		T *slab = values + 64 * x;
		if (word == ~Word(0))
		{
			std::fill_n(slab, 64, value);
			continue;
		}
		for (Index y = 0; word != 0 && y < 8; ++y)
		{
			const unsigned bits = unsigned(word >> (8 * y)) & 0xFFu;
			T *row = slab + 8 * y;
			if (bits == 0xFFu)
			{
				std::fill_n(row, 8, value);
				continue;
			}
			for (Index z = 0; bits != 0 && z < 8; ++z)
			{
				if ((bits >> z) & 1u)
				{
					row[z] = value;
				}
			}
		}
	}
}

template <typename LeafT> constexpr bool isMaskLeaf()
{
	return std::is_same_v<typename LeafT::BuildType, openvdb::ValueMask>;
}
template <typename LeafT> constexpr bool isBoolLeaf()
{
	return std::is_same_v<typename LeafT::BuildType, bool>;
}

// LeafNode::clip of a leaf the box cuts: every voxel outside it set off, to the background.
template <typename LeafT> void clipLeaf(LeafT &leaf, const CoordBBox &box, const typename LeafT::ValueType &background)
{
	const LeafMask outside = !voxelsInside(leaf.origin(), box);
	if constexpr (isMaskLeaf<LeafT>())
	{
		// A mask leaf's values are its states: setting one off sets it to the value given.
		setBits(leaf.buffer().data(), outside, background);
	}
	else if constexpr (isBoolLeaf<LeafT>())
	{
		setBits(wordsOf(leaf.getValueMask()), outside, false);
		setBits(leaf.buffer().data(), outside, background);
	}
	else
	{
		setBits(wordsOf(leaf.getValueMask()), outside, false);
		// OpenVDB sets no value of a buffer never allocated (but loads one out of core).
		if (leaf.isAllocated() || leaf.buffer().isOutOfCore())
		{
			assignWhere(leaf.buffer().data(), outside, background);
		}
	}
}

// LeafNode::fill(part, value, active).
template <typename LeafT> void fillLeaf(LeafT &leaf, const CoordBBox &part, const typename LeafT::ValueType &value, bool active)
{
	const LeafMask inside = voxelsInside(leaf.origin(), part);
	if constexpr (isMaskLeaf<LeafT>())
	{
		// A mask leaf's fill sets its states to the value, whatever the state given.
		setBits(leaf.buffer().data(), inside, value);
	}
	else if constexpr (isBoolLeaf<LeafT>())
	{
		setBits(wordsOf(leaf.getValueMask()), inside, active);
		setBits(leaf.buffer().data(), inside, value);
	}
	else
	{
		if (!leaf.allocate())
		{
			return;
		}
		setBits(wordsOf(leaf.getValueMask()), inside, active);
		assignWhere(leaf.buffer().data(), inside, value);
	}
}

//
// Internal nodes.
//

// InternalNode::fill(part, value, active): children the part covers made tiles of the value,
// then cut(child, the part of part inside it) for the others, each made of its tile if none.
template <typename NodeT, typename CutChild>
void fillNode(NodeT &node, const CoordBBox &part, const typename NodeT::ValueType &value, bool active, const CutChild &cut)
{
	CoordBBox clipped = node.getNodeBoundingBox();
	clipped.intersect(part);
	if (clipped.empty())
	{
		return;
	}
	forEachChildMeeting<NodeT>(clipped,
	                           [&](Index pos, const CoordBBox &bounds, const CoordBBox &chunk)
	                           {
		                           if (chunk == bounds)
		                           {
			                           node.addTile(pos, value, active);
		                           }
		                           else
		                           {
			                           cut(*childOrTileMadeChild(node, pos, bounds), chunk);
		                           }
	                           });
}

// How a row of a node's children lies against the box along one axis: the child at (i, j, k) is
// outside the box when one of its rows is, inside when all are (CoordBBox's tests, by axis).
enum class Along : uint8_t
{
	Outside,
	Inside,
	Cut
};

template <typename NodeT> struct ChildRows
{
	static const int count = 1 << NodeT::LOG2DIM;
	Along along[3][count];

	ChildRows(const NodeT &node, const CoordBBox &box)
	{
		const int dim = int(NodeT::ChildNodeType::DIM);
		for (int axis = 0; axis < 3; ++axis)
		{
			for (int i = 0; i < count; ++i)
			{
				const int lo = node.origin()[axis] + i * dim, hi = lo + dim - 1;
				along[axis][i] = (box.max()[axis] < lo || box.min()[axis] > hi)     ? Along::Outside
				                 : (box.min()[axis] <= lo && hi <= box.max()[axis]) ? Along::Inside
				                                                                    : Along::Cut;
			}
		}
	}
};

// InternalNode::clip of a node the box cuts: children and tiles outside it made background tiles;
// cutChild(child) for each child it cuts; for each tile it cuts (background tiles aside), the tile
// made background and cutTile(bounds, the part inside the box, value, state) when there is a part.
// Only the children in the slabs of x from firstSlab to endSlab: slabs hold whole words of the
// node's masks, so that each can be clipped on its own thread.
template <typename NodeT, typename CutChild, typename CutTile>
void clipNode(NodeT &node, const CoordBBox &box, const typename NodeT::ValueType &background, const CutChild &cutChild,
              const CutTile &cutTile, int firstSlab = 0, int endSlab = ChildRows<NodeT>::count)
{
	static_assert((1 << (2 * NodeT::LOG2DIM)) % 64 == 0, "a slab of children holds whole mask words");
	const ChildRows<NodeT> rows(node, box);
	const int count = ChildRows<NodeT>::count;
	for (int i = firstSlab; i < endSlab; ++i)
	{
		const Along x = rows.along[0][i];
		for (int j = 0; j < count; ++j)
		{
			const Along y = rows.along[1][j];
			for (int k = 0; k < count; ++k)
			{
				const Along z = rows.along[2][k];
				if (x == Along::Inside && y == Along::Inside && z == Along::Inside)
				{
					continue;
				}
				const Index pos = Index((((i << NodeT::LOG2DIM) | j) << NodeT::LOG2DIM) | k);
				const bool child = node.isChildMaskOn(pos);
				const typename NodeT::ValueType value = child ? background : node.getTable()[pos].getValue();
				const bool active = !child && node.isValueMaskOn(pos);
				if (x == Along::Outside || y == Along::Outside || z == Along::Outside)
				{
					if (child || !isBackgroundTile(value, active, background))
					{
						node.addTile(pos, background, false);
					}
				}
				else if (child)
				{
					cutChild(*node.getTable()[pos].getChild());
				}
				else if (!isBackgroundTile(value, active, background))
				{
					// OpenVDB sets the tile to the background and fills the part inside the box with
					// its value: a child of the background with that part filled, or none for no part.
					node.addTile(pos, background, false);
					const CoordBBox bounds = childBounds(node, pos);
					CoordBBox part = bounds;
					part.intersect(box);
					if (!part.empty())
					{
						cutTile(bounds, part, value, active);
					}
				}
			}
		}
	}
}

template <typename LowerT> void fillLower(LowerT &node, const CoordBBox &part, const typename LowerT::ValueType &value, bool active)
{
	using LeafT = typename LowerT::ChildNodeType;
	fillNode(node, part, value, active, [&](LeafT &leaf, const CoordBBox &chunk) { fillLeaf(leaf, chunk, value, active); });
}

template <typename LowerT> void clipLower(LowerT &node, const CoordBBox &box, const typename LowerT::ValueType &background)
{
	using LeafT = typename LowerT::ChildNodeType;
	clipNode(
	    node, box, background, [&](LeafT &leaf) { clipLeaf(leaf, box, background); },
	    [&](const CoordBBox &bounds, const CoordBBox &part, const typename LowerT::ValueType &value, bool active)
	    { fillLeaf(*adopted(node, std::make_unique<LeafT>(bounds.min(), background, false)), part, value, active); });
}

// A lower node to clip to the box, or to fill in part.
template <typename LowerT> struct LowerWork
{
	LowerT *node;
	bool fill;
	CoordBBox part;
	typename LowerT::ValueType value;
	bool active;
};

// The upper node's fill, its lower nodes' own fills left in work.
template <typename UpperT>
void fillUpper(UpperT &node, const CoordBBox &part, const typename UpperT::ValueType &value, bool active,
               std::vector<LowerWork<typename UpperT::ChildNodeType>> &work)
{
	using LowerT = typename UpperT::ChildNodeType;
	fillNode(node, part, value, active,
	         [&](LowerT &lower, const CoordBBox &chunk) {
		         work.push_back({&lower, true, chunk, value, active});
	         });
}

// The upper node's clip, its lower nodes' clips and fills left in work.
template <typename UpperT>
void clipUpper(UpperT &node, const CoordBBox &box, const typename UpperT::ValueType &background, int firstSlab, int endSlab,
               std::vector<LowerWork<typename UpperT::ChildNodeType>> &work)
{
	using LowerT = typename UpperT::ChildNodeType;
	clipNode(
	    node, box, background,
	    [&](LowerT &lower) {
		    work.push_back({&lower, false, box, background, false});
	    },
	    [&](const CoordBBox &bounds, const CoordBBox &part, const typename UpperT::ValueType &value, bool active) {
		    work.push_back({adopted(node, std::make_unique<LowerT>(bounds.min(), background, false)), true, part, value, active});
	    },
	    firstSlab, endSlab);
}

// An upper node to clip to the box (the slabs of its children from firstSlab to endSlab), or to
// fill in part.
template <typename UpperT> struct UpperWork
{
	UpperT *node;
	bool fill;
	CoordBBox part;
	typename UpperT::ValueType value;
	bool active;
	int firstSlab, endSlab;
};

// An upper node's 32^3 children are clipped in slabs of this many, a task each: the few upper
// nodes a box cuts would keep few threads busy.
const int g_upperSlabsPerTask = 8;

// The children of node that hold one value in one state made tiles of it, as InternalNode::prune
// makes them once the children's own children are pruned.
template <typename NodeT> void foldConstantChildren(NodeT &node)
{
	using ValueT = typename NodeT::ValueType;
	ValueT value = openvdb::zeroVal<ValueT>();
	bool state = false;
	for (auto it = node.beginChildOn(); it; ++it)
	{
		if (it->isConstant(value, state, openvdb::zeroVal<ValueT>()))
		{
			node.addTile(it.pos(), value, state);
		}
	}
}

// RootNode::prune, bottom up: every lower node's constant leaves, then every upper node's constant
// lower nodes, in parallel, then the root's constant upper nodes, and its background tiles erased.
template <typename TreeT> void pruneTree(TreeT &tree)
{
	using RootT = typename TreeT::RootNodeType;
	using UpperT = typename RootT::ChildNodeType;
	using LowerT = typename UpperT::ChildNodeType;
	using ValueT = typename TreeT::ValueType;
	RootT &root = tree.root();
	std::vector<UpperT *> uppers;
	std::vector<LowerT *> lowers;
	for (auto it = root.beginChildOn(); it; ++it)
	{
		uppers.push_back(&*it);
		for (auto lower = it->beginChildOn(); lower; ++lower)
		{
			lowers.push_back(&*lower);
		}
	}
	forEachIndex(lowers.size(), g_lowerNodesPerTask, [&](size_t i) { foldConstantChildren(*lowers[i]); });
	forEachIndex(uppers.size(), 1, [&](size_t i) { foldConstantChildren(*uppers[i]); });
	ValueT value = openvdb::zeroVal<ValueT>();
	bool state = false;
	for (UpperT *upper : uppers)
	{
		if (upper->isConstant(value, state, openvdb::zeroVal<ValueT>()))
		{
			const Coord origin = upper->origin();
			root.addTile(RootT::LEVEL, origin, value, state);
		}
	}
	root.eraseBackgroundTiles();
}

template <typename TreeT> void clipTree(TreeT &tree, const CoordBBox &box)
{
	using RootT = typename TreeT::RootNodeType;
	using UpperT = typename RootT::ChildNodeType;
	using LowerT = typename UpperT::ChildNodeType;
	using ValueT = typename TreeT::ValueType;
	static_assert(TreeT::DEPTH == 4 && UpperT::ChildNodeType::LEVEL == 1, "a tree of root, upper, lower nodes and leaves");
	static_assert(LowerT::ChildNodeType::LOG2DIM == 3, "leaves of 8^3 voxels");
	tree.clearAllAccessors();
	RootT &root = tree.root();
	const ValueT background = root.background();

	// The root's entries, serially: the table changes under the pass.
	std::vector<Coord> entries;
	for (auto it = root.cbeginChildAll(); it; ++it)
	{
		entries.push_back(it.getCoord());
	}
	std::vector<UpperWork<UpperT>> uppers;
	for (const Coord &xyz : entries)
	{
		const CoordBBox bounds(xyz, xyz.offsetBy(int(UpperT::DIM) - 1));
		UpperT *child = root.template probeNode<UpperT>(xyz);
		if (!box.hasOverlap(bounds))
		{
			// Erased as a background tile by the prune.
			root.addTile(RootT::LEVEL, xyz, background, false);
		}
		else if (box.isInside(bounds))
		{
			continue;
		}
		else if (child)
		{
			for (int slab = 0; slab < ChildRows<UpperT>::count; slab += g_upperSlabsPerTask)
			{
				uppers.push_back({child, false, box, background, false, slab, slab + g_upperSlabsPerTask});
			}
		}
		else
		{
			ValueT value = background;
			const bool active = root.probeValue(xyz, value);
			if (!isBackgroundTile(value, active, background))
			{
				root.addTile(RootT::LEVEL, xyz, background, false);
				CoordBBox part = bounds;
				part.intersect(box);
				if (!part.empty())
				{
					uppers.push_back({adopted(root, std::make_unique<UpperT>(xyz, background, false)), true, part, value, active, 0, 0});
				}
			}
		}
	}

	// Then the upper nodes, each on its own; they leave the lower nodes' work, done after them.
	std::vector<std::vector<LowerWork<LowerT>>> lowersOf(uppers.size());
	forEachIndex(uppers.size(), 1,
	             [&](size_t i)
	             {
		             const UpperWork<UpperT> &w = uppers[i];
		             if (w.fill)
		             {
			             fillUpper(*w.node, w.part, w.value, w.active, lowersOf[i]);
		             }
		             else
		             {
			             clipUpper(*w.node, box, background, w.firstSlab, w.endSlab, lowersOf[i]);
		             }
	             });
	std::vector<LowerWork<LowerT>> lowers;
	for (auto &some : lowersOf)
	{
		lowers.insert(lowers.end(), some.begin(), some.end());
	}
	forEachIndex(lowers.size(), g_lowerNodesPerTask,
	             [&](size_t i)
	             {
		             const LowerWork<LowerT> &w = lowers[i];
		             if (w.fill)
		             {
			             fillLower(*w.node, w.part, w.value, w.active);
		             }
		             else
		             {
			             clipLower(*w.node, box, background);
		             }
	             });
	pruneTree(tree);
}

using ClippedGridTypes =
    openvdb::TypeList<openvdb::FloatGrid, openvdb::DoubleGrid, openvdb::Int32Grid, openvdb::Int64Grid, openvdb::Vec3IGrid,
                      openvdb::Vec3SGrid, openvdb::Vec3DGrid, openvdb::BoolGrid, openvdb::MaskGrid>;

} // namespace

void clipGrid(openvdb::GridBase &grid, const openvdb::CoordBBox &indexBox)
{
	const bool clipped = grid.apply<ClippedGridTypes>([&](auto &typed) { clipTree(typed.tree(), indexBox); });
	if (!clipped)
	{
		grid.clip(indexBox);
	}
}

} // namespace OstrelVDB
