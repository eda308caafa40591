// A sequence of .vdb files, one per frame, as one cache: an index of every frame's grids and
// bounds built from the files' descriptors alone, each frame's VDBObject on demand, and a scene.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Imath/ImathBox.h>

#include <openvdb/Grid.h>

#include "Ostrel/MurmurHash.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"

namespace OstrelVDB
{

/// The frames of one cache, found by listing their folder once, each frame's file opened, its
/// header and grid descriptors scanned (as VDBObject's open does, no voxel read and no
/// descriptor object built) and closed again, frames in parallel on TBB's workers: the index
/// holds no open file. A frame that cannot be read is recorded with its error and does not stop
/// the index.
///
/// The const operations may run at once from several threads; refresh() must not run while any
/// other operation of the same sequence does. The time settings may be changed at any time.
class VDBSequence
{
  public:
	using Ptr = std::shared_ptr<VDBSequence>;
	using ConstPtr = std::shared_ptr<const VDBSequence>;

	/// What a time outside the frame range answers with, as Blender's volume sequences do.
	enum class HoldMode
	{
		/// No frame: no object and an empty bound.
		Clip,
		/// The first frame before the range, the last one after it.
		Extend,
		/// The range over again.
		Repeat,
		/// The range forwards, then backwards.
		PingPong,
	};

	/// One grid of a frame, as its file records it.
	struct Grid
	{
		std::string name;
		/// OpenVDB's type name (such as "Tree_float_5_4_3"), without the half-float suffix.
		std::string type;
		/// The "class" entry (such as "level set", "fog volume"), empty when not recorded.
		std::string gridClass;
		openvdb::Vec3d voxelSize{0.0, 0.0, 0.0};
		/// The recorded index box (file_bbox_min/max; for an instance, its parent's).
		bool hasRecordedBox = false;
		openvdb::Vec3i recordedBoxMin{0, 0, 0};
		openvdb::Vec3i recordedBoxMax{0, 0, 0};
		/// The recorded active voxel count (file_voxel_count).
		bool hasActiveVoxelCount = false;
		int64_t activeVoxelCount = 0;
	};

	/// One frame found in the folder.
	struct Frame
	{
		int number = 0;
		/// The file's name: the pattern's folder joined to the file's own name.
		std::string fileName;
		/// Why the frame could not be read; empty for a frame read. The rest is then empty too.
		std::string error;
		/// The identifier in the file's header, new at every write.
		std::string uuid;
		uint64_t size = 0;
		int64_t modifiedNanoseconds = 0;
		/// The grids as a VDBObject of the file holds them: one per name, sorted by name.
		std::vector<Grid> grids;
		/// False when the bound cannot be given from what the file records (see bound(frame)).
		bool hasBound = false;
		Imath::Box3f bound;
	};

	/// @name Construction
	/// @{
	/// Indexes every frame of a pattern with a frame placeholder (####, with as many digits at
	/// least as there are #, %04d, %d, $F4, $F), or of the sequence of one frame's file name (the
	/// run of digits just before the extension gives the number and its padding). Only names
	/// written as the pattern writes a frame count (smoke.0042.vdb, smoke.10000.vdb under ####,
	/// smoke.-012.vdb for frame -12; not smoke.42.vdb); a pattern matching no file gives an empty
	/// sequence.
	/// @throw Ostrel::InvalidArgumentException for a name with neither a placeholder nor a frame
	/// number; FileOpenError when the folder cannot be listed.
	explicit VDBSequence(const std::string &patternOrFrameName);
	~VDBSequence();
	VDBSequence(const VDBSequence &) = delete;
	VDBSequence &operator=(const VDBSequence &) = delete;
	/// True when the file's name (not its folder) holds a frame placeholder.
	static bool hasPlaceholder(const std::string &fileName);
	/// @}

	/// @name Frames
	/// @{
	/// The name the sequence was built from, as given.
	const std::string &pattern() const;
	/// Every frame found, read or not, in increasing order.
	std::vector<int> frames() const;
	/// The number of frames found.
	size_t size() const;
	bool empty() const;
	/// The first and the last frame found.
	/// @throw Ostrel::InvalidArgumentException for an empty sequence.
	int firstFrame() const;
	int lastFrame() const;
	/// The frames between the first and the last that no file stands for, in increasing order.
	std::vector<int> missingFrames() const;
	/// The frames that could not be read, with their errors.
	std::map<int, std::string> failedFrames() const;
	/// The index's record of the frame, valid until refresh() drops or scans the frame again (a
	/// frame refresh() keeps keeps its record); null for a frame not found.
	const Frame *frame(int number) const;
	/// The name of the file that stands, or would stand, for the frame.
	std::string fileName(int number) const;
	/// The frame's VDBObject, opened now from its file (the file as it is now).
	/// @throw Ostrel::InvalidArgumentException for a frame not found; whatever the VDBObject
	/// constructor throws for its file.
	VDBObjectPtr object(int number) const;
	/// A grid's descriptor (metadata and transform, empty tree) built from the bytes the index
	/// kept, without opening the file; null for a frame not read or a grid it does not hold.
	openvdb::GridBase::Ptr descriptor(int number, const std::string &gridName) const;
	/// @}

	/// @name Bounds and hashes, from the index alone
	/// @{
	/// The frame's world bound, as an unchanged VDBObject of its file gives it.
	/// @throw Ostrel::InvalidArgumentException for a frame not found; openvdb::IoError with the
	/// frame's error for a frame that could not be read; what VDBObject::bound() throws for a
	/// frame whose grids record no bound.
	Imath::Box3f bound(int number) const;
	/// The union of every read frame's bound (the empty box when there is none).
	/// @throw as bound(frame) for a read frame that has none.
	Imath::Box3f bound() const;
	/// What an unchanged VDBObject of the frame's file appends to a hash.
	/// @throw Ostrel::InvalidArgumentException for a frame not found.
	Ostrel::MurmurHash hash(int number) const;
	/// @}

	/// Lists the folder again: scans frames that appeared, drops frames that went, and scans
	/// again each frame whose file changed (another file, size or modification time, or a
	/// status-change time moved with the header or a descriptor no longer as scanned: any write
	/// or rename over it, not a link or mode change alone), and every frame that could not be
	/// read before.
	/// @throw FileOpenError when the folder cannot be listed; the index is then as it was.
	void refresh();

	/// @name Time
	/// @{
	/// Time t stands for the frame round(t * framesPerSecond()) + frameOffset(), held by
	/// holdMode() outside the range; a frame missing inside the range holds the last frame
	/// before it. Defaults: 24 frames per second, offset 0, Clip.
	/// @throw Ostrel::InvalidArgumentException for a rate that is not finite and positive.
	void setFramesPerSecond(double framesPerSecond);
	double framesPerSecond() const;
	void setFrameOffset(int offset);
	int frameOffset() const;
	void setHoldMode(HoldMode mode);
	HoldMode holdMode() const;
	/// The frame whose file answers for the time; nothing when clipped or empty.
	std::optional<int> frameAtTime(double time) const;
	/// The frame that answers for a frame number, as frameAtTime() holds it.
	std::optional<int> heldFrame(int number) const;
	/// @}

	/// A read-only scene of the sequence, laid out as a .vdb file's scene (a root and its child
	/// "vdb"), answering each query for the frame of its time. It shares the sequence, its time
	/// settings included. SceneInterface::create opens one for a .vdb name with a placeholder.
	static OstrelScene::SceneInterfacePtr scene(ConstPtr sequence);

  private:
	struct Entry;
	struct Index;

	std::string m_pattern;
	std::unique_ptr<Index> m_index;
	std::atomic<double> m_framesPerSecond{24.0};
	std::atomic<int> m_frameOffset{0};
	std::atomic<HoldMode> m_holdMode{HoldMode::Clip};
};

} // namespace OstrelVDB
