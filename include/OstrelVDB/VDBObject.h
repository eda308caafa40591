// A framework object holding the named OpenVDB grids of a file, read lazily.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openvdb/Grid.h>
#include <openvdb/io/File.h>

#include "Ostrel/CompoundObject.h"
#include "Ostrel/MurmurHash.h"
#include "OstrelScene/VisibleRenderable.h"

namespace OstrelVDB
{

class ScannedFile;

/// Type ids of the plug-in's types.
enum TypeId : unsigned int
{
	VDBObjectTypeId = 117000,
	VDBSceneTypeId = 117001,
};

/// A set of named OpenVDB grids. Built from a file, it opens the file once, reads every grid's
/// descriptor (name, metadata, transform) and reads a grid's voxels the first time the grid is
/// asked for. Copies share grids and the open file; a grid handed out for editing is copied
/// first when anybody else holds it. The const operations may run at once from several threads
/// on an object that nobody edits meanwhile.
class VDBObject : public OstrelScene::VisibleRenderable
{
  public:
	OSTREL_DECLARE_OBJECT(VDBObject, VDBObjectTypeId, "OstrelVDB::VDBObject", OstrelScene::VisibleRenderable)

	/// An object with no grids and no file.
	VDBObject();
	/// Opens the file and reads every grid descriptor; no voxels are read. Before OpenVDB parses
	/// the file, its header, metadata, descriptors, offsets and transforms are checked against
	/// the file's size (see README, "Damaged files").
	/// @throw openvdb::IoError naming the file and the fault for a missing, unreadable, short or
	/// damaged file; OpenVDB's other exceptions unchanged; Ostrel::Exception when the file yields
	/// no grid list at all.
	explicit VDBObject(const std::string &fileName);
	~VDBObject() override;

	/// The name of every grid, in the table's own (unordered) iteration order.
	std::vector<std::string> gridNames() const;
	/// The grid of that name, read from the file on first access; null when absent.
	/// @throw openvdb::IoError when the grid's topology or buffer headers are damaged (checked
	/// before OpenVDB reads them); whatever OpenVDB throws while reading the grid;
	/// Ostrel::IOException when the file was truncated or rewritten in place since it was
	/// opened. The grid stays to be read.
	openvdb::GridBase::ConstPtr findGrid(const std::string &name) const;
	/// The grid of that name for editing, copied first when shared; null when absent. Marks
	/// the object as changed when the name is present.
	/// @throw whatever OpenVDB throws while reading the grid.
	openvdb::GridBase::Ptr findGrid(const std::string &name);
	/// Stores a non-null grid under its own name, replacing any grid of that name. The grid is
	/// shared with the caller, not copied.
	/// @throw Ostrel::InvalidArgumentException for a null grid; nothing changes.
	void insertGrid(openvdb::GridBase::Ptr grid);
	/// Removes the grid of that name; does nothing when absent.
	void removeGrid(const std::string &name);

	/// The grid of that name as stored, without reading it: for a grid still to be read, its
	/// descriptor (metadata and transform, empty tree); null when absent. Nothing is read and
	/// the object does not count as changed.
	openvdb::GridBase::ConstPtr descriptor(const std::string &name) const;

	/// The name of the file the object was built from, or an empty string.
	std::string fileName() const;
	/// True while the grids are exactly what the file holds.
	bool unmodifiedFromFile() const;

	/// A grid's metadata as framework data: one member per entry of a supported kind, a
	/// warning for each other entry. Empty when the name is absent. On a changed object the
	/// grid's statistics are recomputed first.
	/// @throw whatever OpenVDB throws while reading the grid or computing its statistics.
	Ostrel::CompoundObjectPtr metadata(const std::string &gridName);
	/// A grid's metadata as stored, as framework data, without reading the grid or recomputing
	/// its statistics (on an unchanged object, what metadata() gives). Empty when absent.
	Ostrel::CompoundObjectPtr recordedMetadata(const std::string &gridName) const;

	/// Does nothing: volumes are sent to renderers by their own plug-ins.
	void render(OstrelScene::Renderer *renderer) const override;
	/// The world-space union of every grid's recorded index box padded by half a voxel (an
	/// instance from the file: its parent's box through its own transform); the empty box when
	/// there are none. Reads no voxels.
	/// @throw openvdb::LookupError for a grid without recorded bounds, openvdb::TypeError for
	/// bounds of another type.
	Imath::Box3f bound() const override;

	bool isEqualTo(const Ostrel::Object *other) const override;
	/// Grid hashes still to be computed are computed at once on TBB's worker threads.
	/// @throw whatever serialising a grid throws, unchanged, once h holds the hashes of the
	/// grids before it in table order.
	void hash(Ostrel::MurmurHash &h) const override;
	void copyFrom(const Ostrel::Object *other, CopyContext *context) override;
	/// @throw Ostrel::NotImplementedException "VDBObject::save", after the inherited state is saved.
	void save(SaveContext *context) const override;
	/// @throw Ostrel::NotImplementedException "VDBObject::load", after the inherited state is loaded.
	void load(LoadContextPtr context) override;
	void memoryUsage(MemoryAccumulator &accumulator) const override;

	/// The type's serialisation version.
	static const int m_ioVersion = 0;

  private:
	/// The open file shared by an object, its copies and its grids still to be read.
	/// What the file system said of the file when it was opened.
	struct FileIdentity
	{
		uint64_t device = 0;
		uint64_t inode = 0;
		uint64_t size = 0;
		int64_t modifiedNanoseconds = 0;
	};

	struct LockedFile
	{
		std::unique_ptr<openvdb::io::File> file;
		std::recursive_mutex mutex;
		FileIdentity opened;
		/// The file's validation: its scan, and the descriptor the walks before first reads use.
		std::shared_ptr<const ScannedFile> scanned;
	};

	/// One grid of the table, with its cached content hash and, until read, its file.
	class HashedGrid
	{
	  public:
		explicit HashedGrid(openvdb::GridBase::Ptr grid = nullptr, std::shared_ptr<LockedFile> lockedFile = nullptr);
		/// Member by member: shares the grid and the file, carries the hash cache.
		HashedGrid(const HashedGrid &other);
		HashedGrid &operator=(const HashedGrid &other);

		/// The grid as stored: for a grid still to be read, metadata and transform only.
		openvdb::GridBase::ConstPtr metadata() const;
		/// The full grid, read from the file on first call.
		openvdb::GridBase::Ptr grid() const;
		/// The content hash of the grid as stored, computed once and cached.
		Ostrel::MurmurHash hash() const;
		/// True when hash() returns its cached value without serialising the grid.
		bool hashValid() const;
		/// Copies the grid when anybody else holds it, before it is handed out for editing.
		void markedAsEdited();

	  private:
		// Const operations of several threads may meet on one record. Until the grid is read,
		// m_grid and m_lockedFile go through std::atomic_load/std::atomic_store; m_read publishes
		// the read grid, which then never changes under const operations and is read plainly.
		// m_hash is published by m_hashValid.
		mutable openvdb::GridBase::Ptr m_grid;
		mutable std::atomic<bool> m_read;
		mutable std::atomic<bool> m_hashValid;
		mutable Ostrel::MurmurHash m_hash;
		mutable std::shared_ptr<LockedFile> m_lockedFile;
		// Serialises the first computation of m_hash.
		mutable std::mutex m_hashMutex;
	};

	std::unordered_map<std::string, HashedGrid> m_grids;
	std::shared_ptr<LockedFile> m_lockedFile;
	bool m_unmodifiedFromFile;

	static TypeDescription<VDBObject> m_typeDescription;
};

OSTREL_DECLARE_PTR(VDBObject)

} // namespace OstrelVDB
