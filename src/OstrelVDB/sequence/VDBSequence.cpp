// The index of a frame sequence: the folder listed once, each frame's file scanned and closed on
// TBB's workers, and what the scans recorded kept per frame; the time settings and their holds.
#include "OstrelVDB/VDBSequence.h"

#include "GridBound.h"
#include "LockedFile.h"
#include "io/DescriptorBuild.h"
#include "io/FileScan.h"
#include "sequence/FramePattern.h"
#include "util/TaskHandOff.h"

#include "OstrelVDB/FileOpenError.h"

#include "Ostrel/Exception.h"

#include <openvdb/openvdb.h>

#include <tbb/blocked_range.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

using namespace OstrelVDB;

struct VDBSequence::Entry
{
	Frame frame;
	// What the file system said of the file when it was scanned, to tell a change at refresh().
	FileIdentity identity;
	// The scan's records, kept for descriptors asked for later; null for a frame not read.
	std::shared_ptr<const FileScan> scan;
	// For each of frame.grids, its index in the scan.
	std::vector<size_t> gridIndices;
	// Why the frame's bound cannot be given, as VDBObject::bound() says it.
	std::exception_ptr boundFailure;
};

namespace
{

// The folder's names that the pattern writes for a frame, in increasing order of frame.
using ListedFrames = std::vector<std::pair<int, std::string>>;

int64_t nanoseconds(const timespec &t)
{
	return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The pattern's folder, open to be listed and to look its files up by name.
class Folder
{
  public:
	explicit Folder(const FramePattern &pattern) : m_name(pattern.listedDirectory())
	{
		m_fd = ::open(m_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (m_fd < 0)
		{
			fail(errno);
		}
	}
	~Folder()
	{
		if (m_dir)
		{
			::closedir(m_dir);
		}
		else
		{
			::close(m_fd);
		}
	}
	Folder(const Folder &) = delete;
	Folder &operator=(const Folder &) = delete;

	int fd() const { return m_fd; }

	// The names that the pattern writes for a frame.
	ListedFrames list(const FramePattern &pattern)
	{
		m_dir = ::fdopendir(m_fd);
		if (!m_dir)
		{
			fail(errno);
		}
		std::map<int, std::string> found;
		while (const dirent *entry = ::readdir(m_dir))
		{
			if (entry->d_type == DT_DIR)
			{
				continue;
			}
			if (const std::optional<int> frame = pattern.frameOf(entry->d_name))
			{
				found.emplace(*frame, entry->d_name);
			}
		}
		return ListedFrames(found.begin(), found.end());
	}

  private:
	[[noreturn]] void fail(int error) const
	{
		throw FileOpenError("VDBSequence - could not list folder \"" + m_name + "\": " + std::strerror(error), error, m_name);
	}

	std::string m_name;
	int m_fd = -1;
	DIR *m_dir = nullptr;
};

// What the folder was when it was listed: a name made, removed or renamed in it moves its
// modification time. Known only once those times lie before the clock tick of the listing, as
// git trusts its index: a change within the tick they were read in could leave them as they were.
struct FolderIdentity
{
	uint64_t device = 0;
	uint64_t inode = 0;
	int64_t modifiedNanoseconds = 0;
	int64_t changedNanoseconds = 0;

	explicit FolderIdentity(const struct stat &s)
	    : device(s.st_dev), inode(s.st_ino), modifiedNanoseconds(nanoseconds(s.st_mtim)), changedNanoseconds(nanoseconds(s.st_ctim))
	{
	}

	bool operator==(const FolderIdentity &other) const
	{
		return device == other.device && inode == other.inode && modifiedNanoseconds == other.modifiedNanoseconds &&
		       changedNanoseconds == other.changedNanoseconds;
	}
	bool settledBefore(int64_t tick) const { return modifiedNanoseconds < tick && changedNanoseconds < tick; }
};

} // namespace

struct VDBSequence::Index
{
	FramePattern pattern;
	std::map<int, Entry> entries;
	// The folder's listing that entries stand for, one entry each, in the same order, and the
	// folder as it was then, when that can be trusted.
	ListedFrames listed;
	std::optional<FolderIdentity> listedFolder;
};

namespace
{

// The grid's transform, built once a worker for the bytes and the format that record it: the
// frames of a sequence mostly share one, and OpenVDB's reader of a transform costs as much as the
// rest of a small frame's scan.
openvdb::math::Transform::ConstPtr sharedTransform(const FileScan &scan, size_t index)
{
	struct Built
	{
		std::string bytes;
		uint32_t libraryMajor = 0, libraryMinor = 0, fileVersion = 0;
		openvdb::math::Transform::ConstPtr transform;
	};
	thread_local Built last;
	const GridScan &grid = scan.grids.at(index);
	const char *bytes = scan.descriptorBytes.data() + grid.descriptorOffset + grid.transformOffset;
	const size_t length = grid.descriptorLength - grid.transformOffset;
	if (!last.transform || last.bytes.size() != length || std::memcmp(last.bytes.data(), bytes, length) != 0 ||
	    last.libraryMajor != scan.libraryMajor || last.libraryMinor != scan.libraryMinor || last.fileVersion != scan.fileVersion)
	{
		last.transform = buildTransform(scan, index);
		last.bytes.assign(bytes, length);
		last.libraryMajor = scan.libraryMajor;
		last.libraryMinor = scan.libraryMinor;
		last.fileVersion = scan.fileVersion;
	}
	return last.transform;
}

// Opens the frame's file, scans it and closes it again; a frame that cannot be read keeps its
// error instead.
void scanFrame(const std::string &fileName, VDBSequence::Frame &frame, FileIdentity &identity, std::shared_ptr<const FileScan> &kept,
               std::vector<size_t> &gridIndices, std::exception_ptr &boundFailure)
{
	frame.fileName = fileName;
	try
	{
		const std::shared_ptr<ScannedFile> file = ScannedFile::open(fileName);
		const FileScan &scan = file->scan();
		identity = FileIdentity(file->status());
		frame.uuid = scan.uuid;
		frame.size = scan.fileSize;
		frame.modifiedNanoseconds = identity.modifiedNanoseconds;

		// The grids a VDBObject's table holds, keyed as it keys them; one per name, sorted.
		std::map<std::string, size_t> table;
		for (const size_t index : scan.readerOrder())
		{
			const GridScan &grid = scan.grids[index];
			table[grid.nameIsString ? grid.metadataName : buildDescriptor(scan, index)->getName()] = index;
		}

		frame.bound = Imath::Box3f();
		frame.grids.reserve(table.size());
		gridIndices.reserve(table.size());
		for (const auto &[name, index] : table)
		{
			const GridScan &grid = scan.grids[index];
			const openvdb::math::Transform::ConstPtr transform = sharedTransform(scan, index);
			VDBSequence::Grid record;
			record.name = name;
			record.type = grid.typeName;
			record.gridClass = grid.gridClass;
			record.voxelSize = transform->voxelSize();
			record.hasActiveVoxelCount = grid.hasRecordedVoxelCount;
			record.activeVoxelCount = grid.recordedVoxelCount;
			const GridScan *boxed = boxedGrid(scan, index);
			if (boxed)
			{
				record.hasRecordedBox = true;
				record.recordedBoxMin = openvdb::Vec3i(boxed->recordedBoxMin);
				record.recordedBoxMax = openvdb::Vec3i(boxed->recordedBoxMax);
				addIndexBox(frame.bound, record.recordedBoxMin, record.recordedBoxMax, *transform);
			}
			else if (!boundFailure)
			{
				// What VDBObject::bound() does with a grid still to be read that records no box of
				// the kind the scan reads.
				try
				{
					const openvdb::GridBase::Ptr descriptor = buildDescriptor(scan, index);
					openvdb::Vec3i min, max;
					if (const char *missing = missingBoundEntry(*descriptor))
					{
						if (!file->instanceParentBox(name, min.asPointer(), max.asPointer()))
						{
							throw unboundedGridError(name, missing);
						}
					}
					else
					{
						min = descriptor->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MIN);
						max = descriptor->metaValue<openvdb::Vec3i>(openvdb::GridBase::META_FILE_BBOX_MAX);
					}
					addIndexBox(frame.bound, min, max, *transform);
				}
				catch (const openvdb::Exception &)
				{
					boundFailure = std::current_exception();
				}
			}
			frame.grids.push_back(std::move(record));
			gridIndices.push_back(index);
		}
		frame.hasBound = !boundFailure;
		kept = std::make_shared<const FileScan>(scan);
	}
	catch (const std::exception &error)
	{
		const int number = frame.number;
		frame = VDBSequence::Frame();
		frame.number = number;
		frame.fileName = fileName;
		frame.error = error.what();
		if (frame.error.empty())
		{
			frame.error = "could not be read";
		}
		kept.reset();
		gridIndices.clear();
		boundFailure = nullptr;
	}
}

// Whether the frame's file, looked up by its name in the open folder, is still the file scanned
// with the contents scanned. A write moves the status-change time, but so do a link and a mode
// change: when only that time moved, the bytes the scan read tell, and the frame, still as
// scanned, takes the new status so that the next refresh needs only the stat again.
bool stillAsScanned(int folderFd, const char *entryName, const std::string &fileName, const FileScan &scan, FileIdentity &identity)
{
	struct stat status;
	if (::fstatat(folderFd, entryName, &status, 0) != 0)
	{
		return false;
	}
	const FileIdentity now(status);
	if (!now.sameFile(identity) || !now.sameSizeAndModificationTime(identity))
	{
		return false;
	}
	if (now.sameStatus(identity))
	{
		return true;
	}
	const int fd = ::openat(folderFd, entryName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
	{
		return false;
	}
	bool same = false;
	try
	{
		// The file opened is the one looked at, not changed since: a write while the bytes are
		// compared moves its time past the one kept, and the next refresh looks again.
		struct stat opened;
		same = ::fstat(fd, &opened) == 0 && FileIdentity(opened).sameFile(now) && FileIdentity(opened).sameStatus(now) &&
		       holdsScan(fd, fileName, scan);
	}
	catch (const std::system_error &)
	{
		// Scanned again, which reports what fails.
	}
	::close(fd);
	if (same)
	{
		identity = now;
	}
	return same;
}

int64_t positiveModulo(int64_t value, int64_t divisor)
{
	const int64_t result = value % divisor;
	return result < 0 ? result + divisor : result;
}

} // namespace

VDBSequence::VDBSequence(const std::string &patternOrFrameName) : m_pattern(patternOrFrameName), m_index(new Index)
{
	openvdb::initialize();
	m_index->pattern = FramePattern::parse(patternOrFrameName);
	refresh();
}

VDBSequence::~VDBSequence() = default;

bool VDBSequence::hasPlaceholder(const std::string &fileName)
{
	return FramePattern::hasPlaceholder(fileName);
}

const std::string &VDBSequence::pattern() const
{
	return m_pattern;
}

std::vector<int> VDBSequence::frames() const
{
	std::vector<int> result;
	result.reserve(m_index->entries.size());
	for (const auto &entry : m_index->entries)
	{
		result.push_back(entry.first);
	}
	return result;
}

size_t VDBSequence::size() const
{
	return m_index->entries.size();
}

bool VDBSequence::empty() const
{
	return m_index->entries.empty();
}

int VDBSequence::firstFrame() const
{
	if (empty())
	{
		throw Ostrel::InvalidArgumentException("VDBSequence::firstFrame - \"" + m_pattern + "\" has no frames");
	}
	return m_index->entries.begin()->first;
}

int VDBSequence::lastFrame() const
{
	if (empty())
	{
		throw Ostrel::InvalidArgumentException("VDBSequence::lastFrame - \"" + m_pattern + "\" has no frames");
	}
	return m_index->entries.rbegin()->first;
}

std::vector<int> VDBSequence::missingFrames() const
{
	std::vector<int> result;
	std::optional<int> previous;
	for (const auto &entry : m_index->entries)
	{
		if (previous)
		{
			for (int64_t frame = int64_t(*previous) + 1; frame < entry.first; ++frame)
			{
				result.push_back(int(frame));
			}
		}
		previous = entry.first;
	}
	return result;
}

std::map<int, std::string> VDBSequence::failedFrames() const
{
	std::map<int, std::string> result;
	for (const auto &entry : m_index->entries)
	{
		if (!entry.second.frame.error.empty())
		{
			result.emplace(entry.first, entry.second.frame.error);
		}
	}
	return result;
}

const VDBSequence::Frame *VDBSequence::frame(int number) const
{
	const auto it = m_index->entries.find(number);
	return it == m_index->entries.end() ? nullptr : &it->second.frame;
}

std::string VDBSequence::fileName(int number) const
{
	return m_index->pattern.fileName(number);
}

VDBObjectPtr VDBSequence::object(int number) const
{
	const Frame *found = frame(number);
	if (!found)
	{
		throw Ostrel::InvalidArgumentException("VDBSequence::object - \"" + m_pattern + "\" has no frame " + std::to_string(number));
	}
	return new VDBObject(found->fileName);
}

openvdb::GridBase::Ptr VDBSequence::descriptor(int number, const std::string &gridName) const
{
	const auto it = m_index->entries.find(number);
	if (it == m_index->entries.end() || !it->second.scan)
	{
		return nullptr;
	}
	const Entry &entry = it->second;
	for (size_t i = 0; i < entry.frame.grids.size(); ++i)
	{
		if (entry.frame.grids[i].name == gridName)
		{
			return buildDescriptor(*entry.scan, entry.gridIndices[i]);
		}
	}
	return nullptr;
}

Imath::Box3f VDBSequence::bound(int number) const
{
	const auto it = m_index->entries.find(number);
	if (it == m_index->entries.end())
	{
		throw Ostrel::InvalidArgumentException("VDBSequence::bound - \"" + m_pattern + "\" has no frame " + std::to_string(number));
	}
	const Entry &entry = it->second;
	if (!entry.frame.error.empty())
	{
		throw openvdb::IoError(entry.frame.error);
	}
	if (entry.boundFailure)
	{
		std::rethrow_exception(entry.boundFailure);
	}
	return entry.frame.bound;
}

Imath::Box3f VDBSequence::bound() const
{
	Imath::Box3f result;
	for (const auto &entry : m_index->entries)
	{
		if (!entry.second.frame.error.empty())
		{
			continue;
		}
		if (entry.second.boundFailure)
		{
			std::rethrow_exception(entry.second.boundFailure);
		}
		result.extendBy(entry.second.frame.bound);
	}
	return result;
}

Ostrel::MurmurHash VDBSequence::hash(int number) const
{
	const Frame *found = frame(number);
	if (!found)
	{
		throw Ostrel::InvalidArgumentException("VDBSequence::hash - \"" + m_pattern + "\" has no frame " + std::to_string(number));
	}
	// An unchanged object appends what every object appends, then its file's name.
	static const VDBObject emptyObject;
	Ostrel::MurmurHash h;
	emptyObject.OstrelScene::VisibleRenderable::hash(h);
	h.append(found->fileName);
	return h;
}

void VDBSequence::refresh()
{
	Index &index = *m_index;
	Folder folder(index.pattern);

	// An unchanged folder holds the names listed before: only the frames' files are looked at.
	timespec tick;
	::clock_gettime(CLOCK_REALTIME_COARSE, &tick);
	struct stat folderStatus;
	std::optional<FolderIdentity> folderNow;
	if (::fstat(folder.fd(), &folderStatus) == 0)
	{
		folderNow = FolderIdentity(folderStatus);
	}
	const bool sameListing = folderNow && index.listedFolder && *folderNow == *index.listedFolder;
	ListedFrames relisted;
	if (!sameListing)
	{
		relisted = folder.list(index.pattern);
	}
	const ListedFrames &listed = sameListing ? index.listed : relisted;

	// Each name's record of the last refresh, found by walking both, in frame order, at once.
	std::vector<Entry *> previous(listed.size(), nullptr);
	auto old = index.entries.begin();
	for (size_t i = 0; i < listed.size(); ++i)
	{
		while (old != index.entries.end() && old->first < listed[i].first)
		{
			++old;
		}
		if (old != index.entries.end() && old->first == listed[i].first)
		{
			previous[i] = &old->second;
		}
	}

	// A frame is kept when its file is the same file with the same contents as when scanned:
	// looked up by its name in the open folder, the checks run at once, as the scans do.
	const size_t folderLength = index.pattern.directory.size();
	std::vector<std::unique_ptr<Entry>> scanned(listed.size());
	parallelFor(tbb::blocked_range<size_t>(0, listed.size()),
	            [&](const tbb::blocked_range<size_t> &range)
	            {
		            for (size_t i = range.begin(); i != range.end(); ++i)
		            {
			            const std::string &entryName = listed[i].second;
			            if (Entry *entry = previous[i]; entry && entry->frame.error.empty())
			            {
				            const std::string &oldName = entry->frame.fileName;
				            if (oldName.size() == folderLength + entryName.size() &&
				                oldName.compare(folderLength, std::string::npos, entryName) == 0 &&
				                stillAsScanned(folder.fd(), entryName.c_str(), oldName, *entry->scan, entry->identity))
				            {
					            continue;
				            }
			            }
			            scanned[i] = std::make_unique<Entry>();
			            Entry &entry = *scanned[i];
			            entry.frame.number = listed[i].first;
			            scanFrame(index.pattern.directory + entryName, entry.frame, entry.identity, entry.scan, entry.gridIndices,
			                      entry.boundFailure);
		            }
	            });

	if (sameListing)
	{
		// The same frames: those scanned again take their new records in place.
		for (size_t i = 0; i < listed.size(); ++i)
		{
			if (scanned[i])
			{
				*previous[i] = std::move(*scanned[i]);
			}
		}
	}
	else
	{
		// A frame kept is the same record, at the same address, as before.
		std::map<int, Entry> next;
		for (size_t i = 0; i < listed.size(); ++i)
		{
			if (scanned[i])
			{
				next.emplace_hint(next.end(), listed[i].first, std::move(*scanned[i]));
			}
			else
			{
				next.insert(next.end(), index.entries.extract(listed[i].first));
			}
		}
		index.entries.swap(next);
		index.listed.swap(relisted);
	}
	const bool settled = folderNow && folderNow->settledBefore(nanoseconds(tick));
	index.listedFolder = settled ? folderNow : std::nullopt;
}

void VDBSequence::setFramesPerSecond(double framesPerSecond)
{
	if (!std::isfinite(framesPerSecond) || framesPerSecond <= 0.0)
	{
		throw Ostrel::InvalidArgumentException("VDBSequence::setFramesPerSecond - " + std::to_string(framesPerSecond) +
		                                       " is not a positive rate");
	}
	m_framesPerSecond = framesPerSecond;
}

double VDBSequence::framesPerSecond() const
{
	return m_framesPerSecond;
}

void VDBSequence::setFrameOffset(int offset)
{
	m_frameOffset = offset;
}

int VDBSequence::frameOffset() const
{
	return m_frameOffset;
}

void VDBSequence::setHoldMode(HoldMode mode)
{
	m_holdMode = mode;
}

VDBSequence::HoldMode VDBSequence::holdMode() const
{
	return m_holdMode;
}

std::optional<int> VDBSequence::frameAtTime(double time) const
{
	const double scaled = std::round(time * m_framesPerSecond.load());
	if (!std::isfinite(scaled))
	{
		return std::nullopt;
	}
	// Far outside any range: clamped so that the sum cannot overflow; the hold decides.
	const double limit = double(std::numeric_limits<int>::max());
	const int64_t frame = int64_t(std::max(-limit, std::min(limit, scaled))) + m_frameOffset.load();
	const int64_t clamped = std::max<int64_t>(std::numeric_limits<int>::min(), std::min<int64_t>(std::numeric_limits<int>::max(), frame));
	return heldFrame(int(clamped));
}

std::optional<int> VDBSequence::heldFrame(int number) const
{
	if (empty())
	{
		return std::nullopt;
	}
	const int64_t first = firstFrame();
	const int64_t count = int64_t(lastFrame()) - first + 1;
	int64_t step = int64_t(number) - first;
	switch (m_holdMode.load())
	{
	case HoldMode::Clip:
		if (step < 0 || step >= count)
		{
			return std::nullopt;
		}
		break;
	case HoldMode::Extend:
		step = std::max<int64_t>(0, std::min(step, count - 1));
		break;
	case HoldMode::Repeat:
		step = positiveModulo(step, count);
		break;
	case HoldMode::PingPong:
		if (count == 1)
		{
			step = 0;
		}
		else
		{
			// Forwards over the range, then backwards without repeating either end.
			const int64_t period = 2 * count - 2;
			step = positiveModulo(step, period);
			if (step >= count)
			{
				step = period - step;
			}
		}
		break;
	}
	// A frame missing inside the range holds the last one before it; the first always exists.
	auto it = m_index->entries.upper_bound(int(first + step));
	--it;
	return it->first;
}
