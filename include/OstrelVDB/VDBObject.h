// A framework object holding the named OpenVDB grids of a file, read lazily.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openvdb/Grid.h>
#include <openvdb/math/BBox.h>

#include "OstrelVDB/ReadStatistics.h"

#include "Ostrel/CompoundObject.h"
#include "Ostrel/MurmurHash.h"
#include "OstrelScene/VisibleRenderable.h"

namespace OstrelVDB
{

/// Type ids of the plug-in's types.
enum TypeId : unsigned int
{
	VDBObjectTypeId = 117000,
	VDBSceneTypeId = 117001,
};

/// A set of named OpenVDB grids. Built from a file, it opens the file once, reads every grid's
/// descriptor (name, metadata, transform) and reads a grid the first time the grid is asked for:
/// that first access reads the grid and loads all of its voxels at once, in parallel, so that a
/// grid handed out never depends on the file again (truncating, rewriting or removing the file
/// afterwards cannot alter or crash it). Its cost is a full read of that one grid.
///
/// Copies share grids and the open file; a grid handed out for editing is copied first when
/// anybody else holds it, and the copy equals its source exactly (its transform included) until
/// it is edited. A copy of the object is a snapshot: a grid handed out for editing, or inserted,
/// that somebody besides the object still holds is copied into the new object, so that later
/// edits through that pointer reach only the object it came from. The const operations may run
/// at once from several threads on an object that nobody edits meanwhile.
///
/// Hashes and equality, the keys of a host's caches:
/// - An object still as read from its file hashes its file name as given, nothing else: a file
///   rewritten under the same name hashes as before, and hosts reload by opening it again.
///   fileUuid() tells a rewrite.
/// - Otherwise each grid contributes its content hash, in the table's iteration order. That
///   order is the hash table's own, so two objects that compare equal can hash differently (a
///   cache miss, never a false hit).
/// - A grid not read yet contributes the hash of its descriptor followed by its file's name and
///   identifier, so that descriptors of two different writes never hash or compare equal,
///   whatever names they were opened by; objects opened from the same write compare equal
///   without reading. A grid's hash taken before it was read stays cached once it is read.
/// - While a grid handed out for editing, or inserted, is still held by somebody besides the
///   object, its hash is recomputed at every call; once the object is its only holder, the value
///   is kept again.
/// - A grid read by one thread while another hashes the object contributes either its
///   descriptor's or its content's hash, whichever it held at that moment.
class VDBObject : public OstrelScene::VisibleRenderable
{
  public:
	OSTREL_DECLARE_OBJECT(VDBObject, VDBObjectTypeId, "OstrelVDB::VDBObject", OstrelScene::VisibleRenderable)

	/// @name Construction
	/// @{
	/// An object with no grids and no file.
	VDBObject();
	/// Opens the file once and scans every grid descriptor; no voxels are read. The header,
	/// metadata, descriptors, offsets and transforms are checked against the file's size, and the
	/// object keeps the one descriptor it opened: every later read goes through it, whatever
	/// happens to the name (see README, "Damaged files").
	/// @throw openvdb::IoError naming the file and the fault for a missing, unreadable, short or
	/// damaged file; OpenVDB's other exceptions unchanged.
	explicit VDBObject(const std::string &fileName);
	~VDBObject() override;
	/// @}

	/// @name Grids
	/// @{
	/// The name of every grid, in the table's own (unordered) iteration order.
	std::vector<std::string> gridNames() const;
	/// The grid of that name, read with all its voxels on first access into the process's own
	/// memory; null when absent.
	/// @throw FileClosedError for a grid still to be read after close().
	/// @throw openvdb::IoError when the grid's topology or buffer headers are damaged (checked
	/// before OpenVDB decodes them); Ostrel::IOException when the grid's voxels cannot be decoded
	/// (both given again by every later access, without reading), or when the file was truncated
	/// or rewritten in place since it was opened, also while it was being read; std::bad_alloc
	/// and errors of the system's reads, unchanged; whatever else OpenVDB throws, unchanged. The
	/// grid stays to be read, and nothing of a failed read is kept.
	openvdb::GridBase::ConstPtr findGrid(const std::string &name) const;
	/// The grid of that name for editing, read as by the const findGrid and copied first when
	/// shared; null when absent. Marks the object as changed once the grid is handed out.
	/// @throw as the const findGrid; nothing changes then.
	openvdb::GridBase::Ptr findGrid(const std::string &name);
	/// A new grid of that name clipped to a world-space box, as openvdb::io::File::readGrid(name,
	/// worldBox) gives it: the box taken to index space node-centred by the grid's transform (an
	/// instance's own), voxels outside it made background and inactive, the tree pruned; a box
	/// that is not sorted clips nothing. Null when absent. A grid still to be read is read from
	/// the file in bounded windows with every check of a first access, but of the leaf buffers
	/// only those of leaves that meet the box (of a points tree, those leaves' parts and the
	/// pages holding their attributes' data; point-index trees, a host's grid types and files
	/// without offsets are read whole, then clipped); a grid in memory is copied and clipped.
	/// Nothing of the object changes: the grid stays to be read, hashes and memory as they were.
	/// statistics, when not null, receives what was read from the file.
	/// @throw as the const findGrid (a file changed since it was opened gives the same
	/// Ostrel::IOException); nothing is kept of a failed read.
	openvdb::GridBase::Ptr readGrid(const std::string &name, const openvdb::BBoxd &worldBox, ReadStatistics *statistics = nullptr) const;
	/// The grid of that name as stored, without reading it: for a grid still to be read, its
	/// descriptor (metadata and transform, empty tree); null when absent. Nothing is read and
	/// the object does not count as changed.
	openvdb::GridBase::ConstPtr descriptor(const std::string &name) const;
	/// Stores a non-null grid under its own name, replacing any grid of that name. The grid is
	/// shared with the caller, not copied: edits through the caller's pointer show in the hash.
	/// @throw Ostrel::InvalidArgumentException for a null grid; nothing changes.
	void insertGrid(openvdb::GridBase::Ptr grid);
	/// Removes the grid of that name; does nothing when absent.
	void removeGrid(const std::string &name);
	/// @}

	/// @name File
	/// @{
	/// The name of the file the object was built from, or an empty string.
	std::string fileName() const;
	/// True while the grids are exactly what the file holds.
	bool unmodifiedFromFile() const;
	/// The 36-character identifier in the file's header as the open read it, empty without a
	/// file: OpenVDB writes a new one at every write and a byte copy keeps it, so a name that now
	/// opens with another identifier than this was rewritten since this object was opened.
	std::string fileUuid() const;
	/// The file-level metadata (such as "creator") as the open read it, converted and warned
	/// about as recordedMetadata() does a grid's; empty without a file.
	Ostrel::CompoundObjectPtr fileMetadata() const;
	/// Ends this object's use of its file: the file's descriptor is closed once no copy of the
	/// object (nor a scene) holds it either. Grids already read or inserted stay as they are; a
	/// grid still to be read keeps its descriptor, so names, descriptors, recorded metadata, the
	/// hash, equality and bound (from the recorded boxes) stay as before, and so do fileName(),
	/// fileUuid() and fileMetadata(); reading it (findGrid, or metadata() of a changed object)
	/// throws. A copy made afterwards is closed too. Closing again, or an object without a file,
	/// does nothing more than mark it closed.
	/// An edit: no other call may run on the object meanwhile.
	void close();
	/// True once close() was called on this object or on the object it was copied from.
	bool closed() const;
	/// @}

	/// @name Metadata and bound
	/// @{
	/// A grid's metadata as framework data: one member per entry of a supported kind, a
	/// warning for each other entry. Empty when the name is absent. On a changed object the
	/// grid's statistics are recomputed first.
	/// @throw whatever OpenVDB throws while reading the grid or computing its statistics.
	Ostrel::CompoundObjectPtr metadata(const std::string &gridName);
	/// A grid's metadata as stored, as framework data, without reading the grid or recomputing
	/// its statistics (on an unchanged object, what metadata() gives). Empty when absent.
	Ostrel::CompoundObjectPtr recordedMetadata(const std::string &gridName) const;
	/// The world-space union of every grid's index box padded by half a voxel (the box it
	/// records in file_bbox_min/max; for a grid in memory, read or inserted, that records none,
	/// its active voxels' box, nothing when empty; for an instance still to be read, its
	/// parent's recorded box), the empty box when there are none, reading nothing from the file.
	/// @throw openvdb::LookupError naming the grid and the entry for a grid still to be read that
	/// records no bounds (read it first with findGrid); openvdb::TypeError for bounds of another
	/// type.
	Imath::Box3f bound() const override;
	/// Does nothing: volumes are sent to renderers by their own plug-ins.
	void render(OstrelScene::Renderer *renderer) const override;
	/// @}

	/// @name Object protocol
	/// @{
	/// Same grid names and grid hashes (see the class comment), whatever the order.
	bool isEqualTo(const Ostrel::Object *other) const override;
	/// Appends the hash the class comment describes, computing missing grid hashes at once on
	/// TBB's worker threads.
	/// @throw whatever serialising a grid throws, unchanged, once h holds the hashes of the
	/// grids before it in table order.
	void hash(Ostrel::MurmurHash &h) const override;
	/// Shares the source's grids and file, but for the grids somebody may still edit through
	/// the source's pointers, which are copied (see the class comment).
	void copyFrom(const Ostrel::Object *other, CopyContext *context) override;
	/// @throw Ostrel::NotImplementedException "VDBObject::save", after the inherited state is saved.
	void save(SaveContext *context) const override;
	/// @throw Ostrel::NotImplementedException "VDBObject::load", after the inherited state is loaded.
	void load(LoadContextPtr context) override;
	void memoryUsage(MemoryAccumulator &accumulator) const override;
	/// @}

	/// The type's serialisation version.
	static const int m_ioVersion = 0;

  private:
	// The open file shared by an object, its copies and its grids still to be read.
	struct LockedFile;
	// One grid of the table, with its cached content hash and, until read, its file.
	class HashedGrid;
	struct GridTable;

	// What a closed object keeps of its file: its name, identifier and metadata.
	struct ClosedFile;

	std::unique_ptr<GridTable> m_grids;
	std::shared_ptr<LockedFile> m_lockedFile;
	std::shared_ptr<const ClosedFile> m_closedFile;
	bool m_unmodifiedFromFile;
	bool m_closed = false;

	static TypeDescription<VDBObject> m_typeDescription;
};

OSTREL_DECLARE_PTR(VDBObject)

} // namespace OstrelVDB
