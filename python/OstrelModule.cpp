// The Python module Ostrel: the framework's object protocol, its data as Python values, and the
// scene layer with its enums.

#include <string>
#include <vector>

#include <boost/python.hpp>

#include "Ostrel/CompoundObject.h"
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/Object.h"
#include "Ostrel/TypedData.h"
#include "OstrelScene/SceneInterface.h"

#include "PythonSupport.h"

namespace bp = boost::python;
using namespace OstrelPython;
using Ostrel::Object;
using OstrelScene::SceneInterface;

namespace
{

// Framework values as Python values

bp::object dataToPython(const Object *object);

// Builds the module _Ostrel from converters that turn framework values into Python values,
// wrappers around Object and SceneInterface, and a module body that registers both. dataToPython()
// picks a conversion by exact type id from g_dataConversions and recurses through
// compoundToPython() for nested members; a type without an entry comes out as a wrapped copy.
// Wrappers whose C++ call may take long run it through reading() or withoutGil(), extracting
// Python arguments before that call and leaving the result's conversion until after it.
bp::object vectorToPython(const Imath::V3i &v)
{
	return bp::make_tuple(v.x, v.y, v.z);
}

// One tuple per row, as Imath stores it; with Imath's row vectors the translation is the fourth
// tuple.
bp::object matrixToPython(const Imath::M44d &m)
{
	return bp::make_tuple(bp::make_tuple(m[0][0], m[0][1], m[0][2], m[0][3]), bp::make_tuple(m[1][0], m[1][1], m[1][2], m[1][3]),
	                      bp::make_tuple(m[2][0], m[2][1], m[2][2], m[2][3]), bp::make_tuple(m[3][0], m[3][1], m[3][2], m[3][3]));
}

// Recurses through dataToPython(), so a compound inside a compound becomes a dict inside a dict,
// and a null member becomes None under its name.
bp::dict compoundToPython(const Ostrel::CompoundObject &compound)
{
	bp::dict result;
	for (const auto &[name, member] : compound.members())
	{
		result[name.string()] = dataToPython(member.get());
	}
	return result;
}

// The cast is unchecked: it is valid because dataToPython() calls this only after the type id
// matched the table's entry. The same holds for the three converters below.
template <typename DataType> bp::object valueToPython(const Object &object)
{
	return bp::object(static_cast<const DataType &>(object).readable());
}

bp::object v3iDataToPython(const Object &object)
{
	return vectorToPython(static_cast<const Ostrel::V3iData &>(object).readable());
}

bp::object m44dDataToPython(const Object &object)
{
	return matrixToPython(static_cast<const Ostrel::M44dData &>(object).readable());
}

bp::object compoundDataToPython(const Object &object)
{
	return compoundToPython(static_cast<const Ostrel::CompoundObject &>(object));
}

/// The framework's value types, by exact type id, and their Python values.
const std::pair<Ostrel::TypeId, bp::object (*)(const Object &)> g_dataConversions[] = {
    {Ostrel::StringData::staticTypeId(), &valueToPython<Ostrel::StringData>},
    {Ostrel::BoolData::staticTypeId(), &valueToPython<Ostrel::BoolData>},
    {Ostrel::IntData::staticTypeId(), &valueToPython<Ostrel::IntData>},
    {Ostrel::Int64Data::staticTypeId(), &valueToPython<Ostrel::Int64Data>},
    {Ostrel::FloatData::staticTypeId(), &valueToPython<Ostrel::FloatData>},
    {Ostrel::DoubleData::staticTypeId(), &valueToPython<Ostrel::DoubleData>},
    {Ostrel::V3iData::staticTypeId(), &v3iDataToPython},
    {Ostrel::M44dData::staticTypeId(), &m44dDataToPython},
    {Ostrel::CompoundObject::staticTypeId(), &compoundDataToPython},
};

bp::object dataToPython(const Object *object)
{
	if (!object)
	{
		return bp::object();
	}
	for (const auto &[typeId, convert] : g_dataConversions)
	{
		// Equality of ids, not an inheritance test: a type derived from one in the table does not
		// match and is copied whole below, instead of being reduced to its base's value.
		if (object->typeId() == typeId)
		{
			return convert(*object);
		}
	}
	// Anything else stays a framework object; a copy, since the caller may hold the original.
	return bp::object(object->copy());
}

bp::object hashToPython(const Ostrel::MurmurHash &h)
{
	return bp::str(h.toString());
}

// An empty Imath box has its minimum above its maximum, and such corners would look like real
// coordinates in Python, hence None. A box of a single point is not empty: min = max = (1, 1, 1)
// gives ((1, 1, 1), (1, 1, 1)).
template <typename Box> bp::object boxToPython(const Box &box)
{
	if (box.isEmpty())
	{
		return bp::object();
	}
	return bp::make_tuple(bp::make_tuple(box.min.x, box.min.y, box.min.z), bp::make_tuple(box.max.x, box.max.y, box.max.z));
}

bp::object compoundPtrToPython(const Ostrel::CompoundObjectPtr &compound)
{
	return compound ? bp::object(compoundToPython(*compound)) : bp::object();
}

// The function is a template argument, so each pairing of type and function gets a Converter of
// its own with the plain static convert() that Boost.Python expects.
template <typename T, bp::object (*function)(const T &)> void registerToPython()
{
	struct Converter
	{
		// Boost.Python takes over the reference returned here, while the temporary bp::object
		// drops its own at the end of the statement. Without the incref the value could be
		// destroyed before the caller receives it.
		static PyObject *convert(const T &value) { return bp::incref(function(value).ptr()); }
	};
	// Constructing this object does the registration. The registry is shared by the process, so
	// other Boost.Python modules returning T get the same conversion.
	bp::to_python_converter<T, Converter>();
}

// Object

// The protocol's reads keep the GIL only for objects that share what Python may be editing.

std::string objectHash(const bp::object &self)
{
	// The wrapper takes the Python object, not the C++ reference, because holdsStateHeldByPython()
	// needs the former. The reference stays valid because self keeps its holder alive during the
	// call.
	const Object &object = bp::extract<const Object &>(self);
	return reading(holdsStateHeldByPython(self.ptr()), [&] { return object.hash(); }).toString();
}

Ostrel::ObjectPtr objectCopy(const bp::object &self)
{
	const Object &object = bp::extract<const Object &>(self);
	return reading(holdsStateHeldByPython(self.ptr()), [&] { return object.copy(); });
}

bp::object objectEqual(const bp::object &self, const bp::object &other)
{
	bp::extract<const Object &> otherObject(other);
	// NotImplemented lets Python ask the other operand and then fall back to identity, so obj == 5
	// is False and not a TypeError. The singleton is borrowed, so the handle takes a reference of
	// its own to give away.
	if (!otherObject.check())
	{
		return bp::object(bp::handle<>(bp::borrowed(Py_NotImplemented)));
	}
	const Object &object = bp::extract<const Object &>(self);
	const Object &o = otherObject();
	// One operand sharing state with Python is enough to keep the GIL, since the comparison reads
	// both.
	const bool keepGil = holdsStateHeldByPython(self.ptr()) || holdsStateHeldByPython(other.ptr());
	return bp::object(reading(keepGil, [&] { return object.isEqualTo(&o); }));
}

bp::object objectNotEqual(const bp::object &self, const bp::object &other)
{
	const bp::object equal = objectEqual(self, other);
	// NotImplemented is passed on and not negated, so that Python applies its own fallback: obj !=
	// 5 is True.
	return equal.ptr() == Py_NotImplemented ? equal : bp::object(!bp::extract<bool>(equal)());
}

size_t objectMemoryUsage(const bp::object &self)
{
	const Object &object = bp::extract<const Object &>(self);
	return reading(holdsStateHeldByPython(self.ptr()), [&] { return object.memoryUsage(); });
}

std::string objectTypeName(const Object &object)
{
	return object.typeName();
}

unsigned int objectTypeId(const Object &object)
{
	return object.typeId();
}

// SceneInterface

template <typename Names> bp::list namesToPython(const Names &names)
{
	bp::list result;
	for (const auto &name : names)
	{
		result.append(name.string());
	}
	return result;
}

SceneInterface::Path pathFromPython(const bp::object &path)
{
	SceneInterface::Path result;
	bp::extract<std::string> text(path);
	// Text is tested first because a Python str is itself iterable: "/a/b" would otherwise become
	// the four names "/", "a", "/" and "b".
	if (text.check())
	{
		SceneInterface::stringToPath(text(), result);
		return result;
	}
	// An empty iterable gives the empty path, which is the root. An element that is not a str
	// raises a TypeError from the iterator.
	for (bp::stl_input_iterator<std::string> it(path), end; it != end; ++it)
	{
		result.push_back(*it);
	}
	return result;
}

OstrelScene::SceneInterfacePtr sceneCreate(const bp::object &path, unsigned int mode)
{
	// Converted before withoutGil(), since reading a str, bytes or os.PathLike needs the
	// interpreter; the lambda then uses the C++ string alone.
	const std::string fileName = fileSystemPath(path);
	return withoutGil(Access::Read, [&] { return SceneInterface::create(fileName, mode); });
}

bp::list sceneSupportedExtensions(unsigned int modes)
{
	bp::list result;
	for (const std::string &extension : SceneInterface::supportedExtensions(modes))
	{
		result.append(extension);
	}
	return result;
}

std::string sceneName(const SceneInterface &scene)
{
	return scene.name().string();
}

bp::list scenePath(const SceneInterface &scene)
{
	SceneInterface::Path path;
	scene.path(path);
	return namesToPython(path);
}

bp::list sceneChildNames(const SceneInterface &scene)
{
	SceneInterface::NameList names;
	scene.childNames(names);
	return namesToPython(names);
}

bool sceneHasChild(const SceneInterface &scene, const std::string &name)
{
	return scene.hasChild(name);
}

OstrelScene::SceneInterfacePtr sceneChild(SceneInterface &scene, const std::string &name, SceneInterface::MissingBehaviour missing)
{
	// With NullIfMissing the null pointer returned for a missing child becomes None in Python.
	return scene.child(name, missing);
}

OstrelScene::SceneInterfacePtr sceneScene(SceneInterface &scene, const bp::object &path, SceneInterface::MissingBehaviour missing)
{
	return scene.scene(pathFromPython(path), missing);
}

Ostrel::ObjectPtr sceneReadObject(const SceneInterface &scene, double time)
{
	// A copy: Python cannot be kept from editing, and the scene's own object must not change.
	return withoutGil(Access::Read,
	                  [&]
	                  {
		                  // Read and copied within one withoutGil() call, so both steps fall under
		                  // the same read access. A null object, as a location without one gives,
		                  // becomes None.
		                  const Ostrel::ConstObjectPtr object = scene.readObject(time);
		                  return object ? object->copy() : Ostrel::ObjectPtr();
	                  });
}

// The box goes through boxToPython(), so an empty bound, such as a VDBSequence scene gives for a
// clipped time, is None in Python.
Imath::Box3d sceneReadBound(const SceneInterface &scene, double time)
{
	return withoutGil(Access::Read, [&] { return scene.readBound(time); });
}

std::string sceneRepr(const SceneInterface &scene)
{
	SceneInterface::Path path;
	scene.path(path);
	std::string text;
	SceneInterface::pathToString(path, text);
	// File names are bytes in the file system's encoding and need not be valid UTF-8. This
	// decoding keeps undecodable bytes as surrogates where a plain string conversion would raise.
	const bp::object fileName(bp::handle<>(PyUnicode_DecodeFSDefault(scene.fileName().c_str())));
	return "<Ostrel.SceneInterface " + std::string(scene.typeName()) + " " +
	       bp::extract<std::string>(bp::str(fileName.attr("__repr__")()))() + " at '" + text + "'>";
}

std::string sceneHash(const SceneInterface &scene, SceneInterface::HashType hashType, double time)
{
	// Starts from a fresh hash on every call, so equal strings can be compared between calls and
	// locations.
	Ostrel::MurmurHash h;
	scene.hash(hashType, time, h);
	return h.toString();
}

const char *const g_moduleDoc = R"(The Ostrel object framework and its OstrelScene scene layer.

Framework objects answer the object protocol: hash() (32 hex digits), copy(), ==, typeName(),
memoryUsage(). Framework data reaches Python as Python values: a CompoundObject as a dict, a V3i
as a 3-tuple, a matrix as a 4-tuple of rows, a box as a pair of 3-tuples (None when empty).

Scenes are opened with SceneInterface.create(fileName, SceneInterface.OpenMode.Read). The formats
come from plug-ins; import OstrelVDB for ".vdb". Objects a scene hands out are copies, so that
editing them leaves the scene as it is; a copy shares its content and costs little.

Long calls (opening, reading, hashing, comparing, bounds, memory) let other Python threads run.
All calls into objects share one lock: reads run together, an edit runs alone.
)";

} // namespace

// Python looks for the initialisation function by the extension file's name, so this name and the
// built file's must agree.
BOOST_PYTHON_MODULE(_Ostrel)
{
	// The user text alone, whose first line is the call's Python signature: Boost.Python's own
	// signatures name C++ types and unnamed arguments.
	const bp::docstring_options docstrings(true, false, false);
	// The options object above must stay a named local for the whole body: its destructor restores
	// the previous settings, and the definitions below would then get Boost.Python's signatures
	// again.
	bp::scope().attr("__doc__") = g_moduleDoc;
	registerExceptionTranslators();

	// Return values are looked up by their exact C++ type, which is why Box3f and Box3d are
	// registered separately. A missing registration shows only when a function returning that type
	// is called, as a TypeError.
	registerToPython<Ostrel::MurmurHash, &hashToPython>();
	registerToPython<Imath::V3i, &vectorToPython>();
	registerToPython<Imath::M44d, &matrixToPython>();
	registerToPython<Imath::Box3f, &boxToPython<Imath::Box3f>>();
	registerToPython<Imath::Box3d, &boxToPython<Imath::Box3d>>();
	// The declared return type decides: a function returning CompoundObjectPtr gives a dict, one
	// returning ObjectPtr gives a wrapped Object even when it points at a compound.
	registerToPython<Ostrel::CompoundObjectPtr, &compoundPtrToPython>();

	// Held by ObjectPtr, so a returned pointer is wrapped without copying what it points to. With
	// no_init Python cannot construct one, and noncopyable stops Boost.Python from requiring a
	// copy constructor.
	bp::class_<Object, Ostrel::ObjectPtr, boost::noncopyable> object("Object", "A framework object: hashed, compared, copied and measured.",
	                                                                 bp::no_init);
	object.def("hash", &objectHash, (bp::arg("self")), "hash(self) -> str\n\nThe object's hash as 32 hex digits.")
	    .def("copy", &objectCopy, (bp::arg("self")),
	         "copy(self) -> Object\n\nA copy of the same type; copies share what they can and read nothing.")
	    .def("__eq__", &objectEqual, (bp::arg("self"), bp::arg("other")),
	         "__eq__(self, other) -> bool\n\nWhether both hold the same content, as the type defines it.")
	    .def("__ne__", &objectNotEqual, (bp::arg("self"), bp::arg("other")), "__ne__(self, other) -> bool\n\nnot self == other.")
	    .def("typeName", &objectTypeName, (bp::arg("self")), "typeName(self) -> str\n\nThe framework's name of the object's type.")
	    .def("typeId", &objectTypeId, (bp::arg("self")), "typeId(self) -> int\n\nThe framework's id of the object's type.")
	    .def("memoryUsage", &objectMemoryUsage, (bp::arg("self")),
	         "memoryUsage(self) -> int\n\nThe bytes the object accounts for, shared memory counted once.");
	// Objects can change, so they cannot be dictionary keys by content.
	object.attr("__hash__") = bp::object();

	const bp::arg self("self");
	bp::class_<SceneInterface, OstrelScene::SceneInterfacePtr, boost::noncopyable> scene(
	    "SceneInterface", "A location of a scene: its name, path, children, object, bound and hashes.", bp::no_init);
	{
		// While this scope lives, the enums are created as attributes of the class, as in
		// SceneInterface.OpenMode. The closing brace restores the module as the current scope.
		const bp::scope inScene = scene;
		bp::enum_<SceneInterface::MissingBehaviour>("MissingBehaviour")
		    .value("ThrowIfMissing", SceneInterface::ThrowIfMissing)
		    .value("NullIfMissing", SceneInterface::NullIfMissing)
		    .value("CreateIfMissing", SceneInterface::CreateIfMissing);
		bp::enum_<SceneInterface::HashType>("HashType")
		    .value("TransformHash", SceneInterface::TransformHash)
		    .value("AttributesHash", SceneInterface::AttributesHash)
		    .value("BoundHash", SceneInterface::BoundHash)
		    .value("ObjectHash", SceneInterface::ObjectHash)
		    .value("ChildNamesHash", SceneInterface::ChildNamesHash)
		    .value("HierarchyHash", SceneInterface::HierarchyHash);
		// Members are Python ints and Read | Write gives a plain int; both suit create() and
		// supportedExtensions(), which take an unsigned int. MissingBehaviour and HashType
		// parameters have the enum types themselves and refuse a plain int.
		bp::enum_<SceneInterface::OpenMode>("OpenMode")
		    .value("Read", SceneInterface::Read)
		    .value("Write", SceneInterface::Write)
		    .value("Append", SceneInterface::Append);
		bp::enum_<SceneInterface::TagFilter>("TagFilter")
		    .value("LocalTag", SceneInterface::LocalTag)
		    .value("DescendantTag", SceneInterface::DescendantTag)
		    .value("AncestorTag", SceneInterface::AncestorTag)
		    .value("EveryTag", SceneInterface::EveryTag);
	}
	// Must follow the enums: a default such as ThrowIfMissing is converted to a Python object
	// while def() runs, which fails if its enum is not registered yet. Each staticmethod() call
	// likewise needs the def() of that name before it.
	scene
	    .def("create", &sceneCreate, (bp::arg("fileName"), bp::arg("mode") = unsigned(SceneInterface::Read)),
	         "create(fileName, mode=OpenMode.Read) -> SceneInterface\n\n"
	         "Opens a scene by the file name's extension. fileName is a str, bytes or os.PathLike.")
	    .staticmethod("create")
	    .def("supportedExtensions", &sceneSupportedExtensions,
	         (bp::arg("modes") = unsigned(SceneInterface::Read | SceneInterface::Write | SceneInterface::Append)),
	         "supportedExtensions(modes=Read|Write|Append) -> list[str]\n\nThe file extensions of the formats that open in "
	         "any of the modes, without the dot.")
	    .staticmethod("supportedExtensions")
	    .def("fileName", &SceneInterface::fileName, (self), "fileName(self) -> str\n\nThe name of the scene's file.")
	    .def("__repr__", &sceneRepr, (self), "__repr__(self) -> str\n\nThe scene's type, file and the location's path.")
	    .def("name", &sceneName, (self), "name(self) -> str\n\nThe location's name.")
	    .def("path", &scenePath, (self), "path(self) -> list[str]\n\nThe location's path as a list of names; [] for the root.")
	    .def("childNames", &sceneChildNames, (self), "childNames(self) -> list[str]\n\nThe names of the location's children.")
	    .def("hasChild", OSTREL_PYTHON_BY_NAME(sceneHasChild), (self, bp::arg("name")),
	         "hasChild(self, name) -> bool\n\nWhether the location has a child of that name.")
	    .def("child", OSTREL_PYTHON_BY_NAME(sceneChild),
	         (self, bp::arg("name"), bp::arg("missingBehaviour") = SceneInterface::ThrowIfMissing),
	         "child(self, name, missingBehaviour=MissingBehaviour.ThrowIfMissing) -> SceneInterface\n\nThe child location. "
	         "When missing, an error by default, None with NullIfMissing.")
	    .def("scene", &sceneScene, (self, bp::arg("path"), bp::arg("missingBehaviour") = SceneInterface::ThrowIfMissing),
	         "scene(self, path, missingBehaviour=MissingBehaviour.ThrowIfMissing) -> SceneInterface\n\nThe location at a "
	         "path, given as a list of names or as \"/a/b\". When missing, an error by default, None with NullIfMissing.")
	    .def("hasObject", &SceneInterface::hasObject, (self), "hasObject(self) -> bool\n\nWhether the location holds an object.")
	    .def("readObject", &sceneReadObject, (self, bp::arg("time") = 0.0),
	         "readObject(self, time=0.0) -> Object\n\nA copy of the location's object, or None where hasObject() is false; "
	         "the scene's own object stays as it is.")
	    .def("readBound", &sceneReadBound, (self, bp::arg("time") = 0.0),
	         "readBound(self, time=0.0) -> ((x, y, z), (x, y, z)) or None\n\nThe bound as a pair of 3-tuples, or None when "
	         "empty.")
	    .def("hash", &sceneHash, (self, bp::arg("hashType"), bp::arg("time") = 0.0),
	         "hash(self, hashType, time=0.0) -> str\n\nThe hash of one aspect (a HashType) as 32 hex digits.");
	// Both calls come after the last def(), when the two classes have all their methods.
	showMethodsAsMethods(object);
	showMethodsAsMethods(scene);
}
