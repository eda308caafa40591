// One grid of a VDBObject's table: the grid, or until it is read its descriptor and its file, and
// its cached content hash. Const operations of several threads may meet on one record; edits
// come from one thread. Private to the plug-in.
#pragma once

#include "LockedFile.h"

#include "Ostrel/MurmurHash.h"

#include <openvdb/Grid.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace OstrelVDB
{

class VDBObject::HashedGrid
{
  public:
	explicit HashedGrid(openvdb::GridBase::Ptr grid = nullptr, std::shared_ptr<LockedFile> lockedFile = nullptr, size_t index = 0);
	// Member by member: shares the grid and the file, carries the hash cache.
	HashedGrid(const HashedGrid &other);
	HashedGrid &operator=(const HashedGrid &other);

	// The grid as stored: for a grid still to be read, metadata and transform only.
	openvdb::GridBase::ConstPtr metadata() const;
	// The full grid with all its voxels, read from the file on first call.
	openvdb::GridBase::Ptr grid() const;
	// A new grid clipped to the world-space box (see VDBObject::readGrid); the record stays as it
	// was.
	openvdb::GridBase::Ptr clippedGrid(const openvdb::BBoxd &worldBox, ReadStatistics *statistics) const;
	// True once the full grid is in memory (read from the file, or inserted).
	bool isRead() const;
	// The content hash of the grid as stored, computed once and cached, but for a grid handed
	// out for editing (or inserted) and still held by somebody besides the record.
	Ostrel::MurmurHash hash() const;
	// True when hash() returns its cached value without serialising the grid.
	bool hashValid() const;
	// For a grid still to be read, true, and the index of the grid its record describes in the
	// file's scan.
	bool unread(size_t &index) const;
	// Copies the grid when anybody else holds it, before it is handed out for editing.
	void markedAsEdited();
	// The grid is shared with a caller who may edit it (an inserted grid).
	void markedAsHandedOut();
	// True while the grid, handed out for editing, is still held by somebody besides the record.
	bool heldForEditing() const;
	// Gives the record a grid of its own, equal to the one it shared: what a copy of the object
	// keeps of a grid that somebody may still edit.
	void snapshot();
	// Lets go of the file: a grid still to be read keeps its descriptor and its hash, and
	// grid() throws FileClosedError from then on. An edit.
	void closeFile();

  private:
	// What a record's hash covers: the grid, and for a grid still to be read its file's name and
	// identifier, all taken at one moment.
	struct HashedContents
	{
		openvdb::GridBase::ConstPtr grid;
		bool unread = false;
		std::string fileName;
		std::string fileUuid;
	};
	HashedContents hashedContents() const;
	// Reads the grid with all its voxels; under the file's mutex.
	void read(LockedFile &lockedFile) const;
	// Decodes with decode under the file's mutex, with the checks and failure rules of a first read.
	openvdb::GridBase::Ptr checkedDecode(LockedFile &lockedFile, const char *operation, bool remember,
	                                     const std::function<openvdb::GridBase::Ptr()> &decode) const;
	std::exception_ptr voxelFailure(LockedFile &lockedFile, const char *operation, const std::exception &e) const;
	// Reads the grid clipped to the box; under the file's mutex.
	openvdb::GridBase::Ptr readClipped(LockedFile &lockedFile, const openvdb::BBoxd &worldBox, ReadStatistics *statistics) const;

	// Const operations of several threads may meet on one record. Until the grid is read,
	// m_grid and m_lockedFile go through std::atomic_load/std::atomic_store; m_read publishes
	// the read grid, which then never changes under const operations and is read plainly.
	// m_hash is published by m_hashValid.
	mutable openvdb::GridBase::Ptr m_grid;
	mutable std::atomic<bool> m_read;
	mutable std::atomic<bool> m_hashValid;
	mutable Ostrel::MurmurHash m_hash;
	mutable std::shared_ptr<LockedFile> m_lockedFile;
	// The grid of the file's scan that a record still to be read describes (of several grids of
	// one name, the one the table keeps), whose descriptor m_grid holds once asked for.
	size_t m_index = 0;
	// Serialises the first computation of m_hash, and guards m_handedOut.
	mutable std::mutex m_hashMutex;
	// The grid was handed out for editing: while its caller holds it, it may change any time.
	mutable bool m_handedOut = false;
	// The grid was still to be read when the file was let go of: m_grid is its descriptor.
	bool m_closed = false;
};

struct VDBObject::GridTable : std::unordered_map<std::string, HashedGrid>
{
};

} // namespace OstrelVDB
