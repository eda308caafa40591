// The ".vdb" scene format: a read-only root with one child, "vdb", holding the file's VDBObject,
// or for a name with a frame placeholder, the object of the frame each query's time stands for.

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "OstrelVDB/FileOpenError.h"
#include "OstrelVDB/VDBObject.h"
#include "OstrelVDB/VDBSequence.h"
#include "io/FileRegion.h"

#include "Ostrel/Exception.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"

using namespace Ostrel;
using namespace OstrelScene;
using namespace OstrelVDB;

namespace
{

extern const InternedString g_objectName;

// A sequence seen as a scene: the frame of a time is looked up in the index; the object of the
// frame asked for last is kept, so that the queries of one time open its file once, and only one
// frame's file is held open by the scene. A frame stands for the write its file's UUID names:
// once refresh() has seen a file rewritten, its frame answers with the new file.
class SequenceFrames
{
  public:
	explicit SequenceFrames(VDBSequence::ConstPtr sequence) : m_sequence(std::move(sequence)) {}

	const VDBSequence &sequence() const { return *m_sequence; }

	// The frame's object; null for a time the hold clips.
	VDBObjectPtr object(double time) const
	{
		const std::optional<int> frame = m_sequence->frameAtTime(time);
		if (!frame)
		{
			return nullptr;
		}
		const VDBSequence::Frame &record = *m_sequence->frame(*frame);
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_object || m_objectFileName != record.fileName || m_objectUuid != record.uuid)
		{
			m_object = m_sequence->object(*frame);
			m_objectFileName = record.fileName;
			m_objectUuid = record.uuid;
		}
		return m_object;
	}

	// The frame's bound from the index; the empty box for a time the hold clips.
	Imath::Box3f bound(double time) const
	{
		const std::optional<int> frame = m_sequence->frameAtTime(time);
		return frame ? m_sequence->bound(*frame) : Imath::Box3f();
	}

	// Appends the file that answers for the time and the UUID of its write as the index holds
	// it, or the pattern when no file answers.
	void hashFile(double time, MurmurHash &h) const
	{
		const std::optional<int> frame = m_sequence->frameAtTime(time);
		if (!frame)
		{
			h.append(m_sequence->pattern());
			return;
		}
		const VDBSequence::Frame &record = *m_sequence->frame(*frame);
		h.append(record.fileName);
		h.append(record.uuid);
	}

  private:
	const VDBSequence::ConstPtr m_sequence;
	mutable std::mutex m_mutex;
	mutable VDBObjectPtr m_object;
	mutable std::string m_objectFileName;
	mutable std::string m_objectUuid;
};

// The sequence of a name with a frame placeholder; one matching no file cannot be opened.
std::shared_ptr<const SequenceFrames> openSequence(const std::string &fileName)
{
	VDBSequence::Ptr sequence;
	try
	{
		sequence = std::make_shared<VDBSequence>(fileName);
	}
	catch (const FileOpenError &error)
	{
		throw FileOpenError("could not open file \"" + shownFileName(fileName) + "\": " + std::strerror(error.errorNumber()),
		                    error.errorNumber(), fileName);
	}
	if (sequence->empty())
	{
		throw FileOpenError("could not open file \"" + shownFileName(fileName) + "\": " + std::strerror(ENOENT), ENOENT, fileName);
	}
	return std::make_shared<const SequenceFrames>(std::move(sequence));
}

/// A location of a VDB file's scene: the root, or its only child "vdb". Locations never change
/// after construction, so every operation may run from several threads at once.
class VDBScene : public SceneInterface
{
  public:
	OSTREL_DECLARE_RUNTIMETYPED(VDBScene, VDBSceneTypeId, "VDBScene", SceneInterface)

	/// The root of the scene of a file; the open mode is not used, only reading is registered. A
	/// name with a frame placeholder opens the sequence, each query answered for its time.
	/// @throw whatever the VDBObject constructor throws for the file; FileOpenError for a
	/// placeholder that matches no file, or whose folder cannot be listed.
	VDBScene(const std::string &fileName, unsigned int /*mode*/)
	    : m_object(VDBSequence::hasPlaceholder(fileName) ? nullptr : new VDBObject(fileName)),
	      m_sequence(m_object ? nullptr : openSequence(fileName))
	{
	}

	/// The root of a sequence's scene.
	explicit VDBScene(VDBSequence::ConstPtr sequence) : m_sequence(std::make_shared<const SequenceFrames>(std::move(sequence))) {}

	// The object keeps the name it was opened with; the scene holds no copy of its own.
	std::string fileName() const override
	{
		const VDBScene *r = root();
		return r->m_sequence ? r->m_sequence->sequence().pattern() : r->m_object->fileName();
	}

	Name name() const override { return isRoot() ? InternedString::emptyString() : g_objectName; }

	void path(Path &p) const override
	{
		p.clear();
		if (!isRoot())
		{
			p.push_back(g_objectName);
		}
	}

	Imath::Box3d readBound(double time) const override
	{
		const VDBScene *r = root();
		const Imath::Box3f b = r->m_sequence ? r->m_sequence->bound(time) : r->m_object->bound();
		return Imath::Box3d(Imath::V3d(b.min), Imath::V3d(b.max));
	}

	void writeBound(const Imath::Box3d &, double) override { throw NotImplementedException(""); }

	ConstDataPtr readTransform(double /*time*/) const override { return new M44dData(); }

	Imath::M44d readTransformAsMatrix(double /*time*/) const override { return Imath::M44d(); }

	void writeTransform(const Data *, double) override { throw NotImplementedException(""); }

	bool hasAttribute(const Name &) const override { return false; }

	void attributeNames(NameList &attrs) const override { attrs.clear(); }

	ConstObjectPtr readAttribute(const Name &, double) const override { return nullptr; }

	void writeAttribute(const Name &, const Object *, double) override { throw NotImplementedException(""); }

	bool hasTag(const Name &, int) const override { return false; }

	void readTags(NameList &tags, int) const override { tags.clear(); }

	void writeTags(const NameList &) override { throw NotImplementedException(""); }

	NameList setNames(bool) const override { return NameList(); }

	PathMatcher readSet(const Name &, bool, const Canceller *) const override { return PathMatcher(); }

	void writeSet(const Name &, const PathMatcher &) override { throw NotImplementedException("VDBScene::writeSet() Not supported"); }

	void hashSet(const Name &setName, MurmurHash &h) const override { SceneInterface::hashSet(setName, h); }

	// The root carries no object, as readObject() at the root says.
	bool hasObject() const override { return !isRoot(); }

	ConstObjectPtr readObject(double time, const Canceller *) const override
	{
		if (isRoot())
		{
			return nullptr;
		}
		const VDBScene *r = root();
		return r->m_sequence ? ConstObjectPtr(r->m_sequence->object(time)) : ConstObjectPtr(r->m_object);
	}

	PrimitiveVariableMap readObjectPrimitiveVariables(const std::vector<InternedString> &, double) const override
	{
		return PrimitiveVariableMap();
	}

	void writeObject(const Object *, double) override { throw NotImplementedException(""); }

	bool hasChild(const Name &name) const override { return isRoot() && name == g_objectName; }

	void childNames(NameList &names) const override
	{
		names.clear();
		if (isRoot())
		{
			names.push_back(g_objectName);
		}
	}

	SceneInterfacePtr child(const Name &name, MissingBehaviour missingBehaviour) override
	{
		if (isRoot() && name == g_objectName)
		{
			return new VDBScene(this);
		}
		switch (static_cast<int>(missingBehaviour))
		{
		case ThrowIfMissing:
			throw InvalidArgumentException("VDBSCene::child(): no child called " + name.string());
		case CreateIfMissing:
			throw InvalidArgumentException("VDBScene::child(): CreateIfMissing not supported");
		default:
			return nullptr;
		}
	}

	ConstSceneInterfacePtr child(const Name &name, MissingBehaviour missingBehaviour) const override
	{
		return const_cast<VDBScene *>(this)->child(name, missingBehaviour);
	}

	SceneInterfacePtr createChild(const Name &) override { throw NotImplementedException(""); }

	// Paths resolve from the root, whichever location is asked.
	SceneInterfacePtr scene(const Path &path, MissingBehaviour missingBehaviour) override
	{
		if (path.empty())
		{
			return root();
		}
		if (path.size() == 1 && path[0] == g_objectName)
		{
			if (isRoot())
			{
				return new VDBScene(this);
			}
			return this;
		}
		switch (static_cast<int>(missingBehaviour))
		{
		case ThrowIfMissing:
		{
			std::string s;
			pathToString(path, s);
			throw InvalidArgumentException("VDBSCene::scene(): no path called '" + s + (isRoot() ? "'" : "' is root!"));
		}
		case CreateIfMissing:
			throw NotImplementedException("VDBScene::scene(): CreateIfMissing not supported");
		default:
			return nullptr;
		}
	}

	ConstSceneInterfacePtr scene(const Path &path, MissingBehaviour missingBehaviour) const override
	{
		return const_cast<VDBScene *>(this)->scene(path, missingBehaviour);
	}

	// Only the file name and the location enter: the hashes never touch the grids, so they
	// stay cheap for large files. A sequence's file is the one of the frame of the time, with
	// the UUID of the write the index has seen.
	void hash(HashType hashType, double time, MurmurHash &h) const override
	{
		SceneInterface::hash(hashType, time, h);
		h.append(hashType);
		const VDBScene *r = root();
		const auto appendFile = [&]
		{
			if (r->m_sequence)
			{
				r->m_sequence->hashFile(time, h);
			}
			else
			{
				h.append(fileName());
			}
		};
		switch (hashType)
		{
		case BoundHash:
			appendFile();
			break;
		case ObjectHash:
			h.append(isRoot());
			if (!isRoot())
			{
				appendFile();
			}
			break;
		case ChildNamesHash:
			h.append(isRoot());
			break;
		case HierarchyHash:
			appendFile();
			h.append(isRoot());
			break;
		default:
			break;
		}
	}

  private:
	/// A child of root; it holds the root, and through it the file, alive.
	explicit VDBScene(VDBScene *root) : m_parent(root) {}

	bool isRoot() const { return !m_parent; }

	// Written for any depth, although the layout has only two levels.
	const VDBScene *root() const
	{
		const VDBScene *s = this;
		while (s->m_parent)
		{
			s = s->m_parent.get();
		}
		return s;
	}

	VDBScene *root() { return const_cast<VDBScene *>(static_cast<const VDBScene *>(this)->root()); }

	// The file's object, held by the root alone: a record shared by the locations cost three
	// allocations per open (itself, its count, a copy of the name), which the smallest files notice.
	const VDBObjectPtr m_object;
	// A sequence's frames, instead of the object; held by the root alone.
	const std::shared_ptr<const SequenceFrames> m_sequence;
	const Ptr m_parent;
};

} // namespace

// Here, where the scene's locations are.
OstrelScene::SceneInterfacePtr VDBSequence::scene(ConstPtr sequence)
{
	if (!sequence)
	{
		throw InvalidArgumentException("VDBSequence::scene - null sequence");
	}
	return new VDBScene(std::move(sequence));
}

namespace
{

// Load-time registrations, after those of the volume object's unit, which links first.
const InternedString g_objectName = InternedString::internedString("vdb");
const RunTimeTyped::TypeDescription<VDBScene> g_typeDescription;
const SceneInterface::FileFormatDescription<VDBScene> g_fileFormatDescription(".vdb", SceneInterface::Read);

} // namespace
