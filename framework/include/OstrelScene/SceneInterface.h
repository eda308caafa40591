// One location of a scene hierarchy, and the registry of scene file formats.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include "Ostrel/Canceller.h"
#include "Ostrel/Data.h"
#include "Ostrel/InternedString.h"
#include "Ostrel/MurmurHash.h"
#include "Ostrel/PathMatcher.h"
#include "Ostrel/RunTimeTyped.h"

namespace OstrelScene
{

OSTREL_DECLARE_PTR(SceneInterface)

/// A location in a scene: its bound, transform, attributes, tags, sets, object and children.
/// Scenes are opened from files through the format registry with create().
class SceneInterface : public Ostrel::RunTimeTyped
{
  public:
	OSTREL_DECLARE_RUNTIMETYPED(SceneInterface, Ostrel::SceneInterfaceTypeId, "SceneInterface", Ostrel::RunTimeTyped)

	using Name = Ostrel::InternedString;
	using NameList = std::vector<Name>;
	using Path = std::vector<Name>;
	/// Primitive variables of a location's object, by name.
	using PrimitiveVariableMap = std::map<std::string, Ostrel::ConstDataPtr>;

	/// What child() and scene() do when the location asked for does not exist.
	enum MissingBehaviour
	{
		ThrowIfMissing = 0,
		NullIfMissing = 1,
		CreateIfMissing = 2,
	};

	/// The aspects of a location that hash() can key.
	enum HashType : uint32_t
	{
		TransformHash = 0,
		AttributesHash = 1,
		BoundHash = 2,
		ObjectHash = 3,
		ChildNamesHash = 4,
		HierarchyHash = 5,
	};

	/// Bits of the open mode.
	enum OpenMode : unsigned int
	{
		Read = 1,
		Write = 2,
		Append = 4,
	};

	/// Filters for tag queries.
	enum TagFilter
	{
		LocalTag = 1,
		DescendantTag = 2,
		AncestorTag = 4,
		EveryTag = LocalTag | DescendantTag | AncestorTag,
	};

	~SceneInterface() override = default;

	virtual std::string fileName() const = 0;
	virtual Name name() const = 0;
	virtual void path(Path &p) const = 0;

	/// The scene layer's own answer is true: every location can report a bound.
	virtual bool hasBound() const;
	virtual Imath::Box3d readBound(double time) const = 0;
	virtual void writeBound(const Imath::Box3d &bound, double time) = 0;

	virtual Ostrel::ConstDataPtr readTransform(double time) const = 0;
	virtual Imath::M44d readTransformAsMatrix(double time) const = 0;
	virtual void writeTransform(const Ostrel::Data *transform, double time) = 0;

	virtual bool hasAttribute(const Name &name) const = 0;
	virtual void attributeNames(NameList &attrs) const = 0;
	virtual Ostrel::ConstObjectPtr readAttribute(const Name &name, double time) const = 0;
	virtual void writeAttribute(const Name &name, const Ostrel::Object *attribute, double time) = 0;

	virtual bool hasTag(const Name &name, int filter = LocalTag) const = 0;
	virtual void readTags(NameList &tags, int filter = LocalTag) const = 0;
	virtual void writeTags(const NameList &tags) = 0;

	virtual NameList setNames(bool includeDescendantSets = true) const = 0;
	virtual Ostrel::PathMatcher readSet(const Name &name, bool includeDescendantSets = true,
	                                    const Ostrel::Canceller *canceller = nullptr) const = 0;
	virtual void writeSet(const Name &name, const Ostrel::PathMatcher &set) = 0;
	/// The scene layer's own contribution: the set's name.
	virtual void hashSet(const Name &setName, Ostrel::MurmurHash &h) const;

	virtual bool hasObject() const = 0;
	virtual Ostrel::ConstObjectPtr readObject(double time, const Ostrel::Canceller *canceller = nullptr) const = 0;
	virtual PrimitiveVariableMap readObjectPrimitiveVariables(const std::vector<Ostrel::InternedString> &primVarNames,
	                                                          double time) const = 0;
	virtual void writeObject(const Ostrel::Object *object, double time) = 0;

	virtual bool hasChild(const Name &name) const = 0;
	virtual void childNames(NameList &childNames) const = 0;
	virtual SceneInterfacePtr child(const Name &name, MissingBehaviour missingBehaviour = ThrowIfMissing) = 0;
	virtual ConstSceneInterfacePtr child(const Name &name, MissingBehaviour missingBehaviour = ThrowIfMissing) const = 0;
	virtual SceneInterfacePtr createChild(const Name &name) = 0;
	virtual SceneInterfacePtr scene(const Path &path, MissingBehaviour missingBehaviour = ThrowIfMissing) = 0;
	virtual ConstSceneInterfacePtr scene(const Path &path, MissingBehaviour missingBehaviour = ThrowIfMissing) const = 0;

	/// The scene layer's own contribution: the location's type name.
	virtual void hash(HashType hashType, double time, Ostrel::MurmurHash &h) const;

	/// Writes a path as text: "/" for the root, else "/a/b".
	static void pathToString(const Path &path, std::string &s);
	/// Reads the text form back; empty names between separators are skipped.
	static void stringToPath(const std::string &s, Path &path);

	using CreatorFn = SceneInterfacePtr (*)(const std::string &fileName, unsigned int mode);
	/// Records the creator of a file format, for an extension with its leading dot (".vdb")
	/// and the mask of open modes it supports.
	/// @throw InvalidArgumentException when the extension is registered already.
	static void registerCreator(const std::string &extension, unsigned int modes, CreatorFn creator);
	/// Opens a scene by the file name's extension; the creator's exceptions pass through.
	/// @throw InvalidArgumentException naming the file for an unknown extension or a mode
	/// outside the format's mask.
	static SceneInterfacePtr create(const std::string &fileName, unsigned int mode);
	/// The registered extensions whose mask shares a bit with modes, sorted.
	static std::vector<std::string> supportedExtensions(unsigned int modes = Read | Write | Append);

	/// Registers T's creator, T(fileName, mode), at static initialisation.
	template <class T> struct FileFormatDescription
	{
		FileFormatDescription(const std::string &extension, unsigned int modes) { registerCreator(extension, modes, &creator); }
		static SceneInterfacePtr creator(const std::string &fileName, unsigned int mode)
		{
			return SceneInterfacePtr(new T(fileName, mode));
		}
	};

  protected:
	SceneInterface() = default;
};

} // namespace OstrelScene
