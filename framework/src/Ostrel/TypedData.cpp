/*
 * Implements data objects that hold one value: comparing, hashing, copying, saving, loading and
 * memory accounting. Each member calls its base class version first and then handles what its own
 * class adds, which for GeometricTypedData is the interpretation. Overloaded helpers translate
 * between the value types and the types stored in an archive, so one template body serves them
 * all. The instantiations and type descriptions at the end fix which value types are available.
 */
#include "Ostrel/GeometricTypedData.h"
#include "Ostrel/ObjectContexts.h"
#include "Ostrel/TypedData.h"

#include <Imath/ImathMatrix.h>

using namespace Ostrel;

namespace
{

// How each value type is stored in an Archive entry and accounted for.
Archive::Value toArchive(bool v)
{
	// Stored as int64_t because the matching fromArchive reads that type; the two overloads for a
	// value type have to change together.
	return static_cast<int64_t>(v);
}
Archive::Value toArchive(int v)
{
	return static_cast<int64_t>(v);
}
Archive::Value toArchive(int64_t v)
{
	return v;
}
Archive::Value toArchive(float v)
{
	// Widening to double is exact, so the cast back in fromArchive restores the same float.
	return static_cast<double>(v);
}
Archive::Value toArchive(double v)
{
	return v;
}
Archive::Value toArchive(const std::string &v)
{
	return v;
}
Archive::Value toArchive(const Imath::M44d &v)
{
	// Copies the 16 elements row by row, the order in which Imath lays them out; fromArchive
	// relies on the same order.
	return std::vector<double>(v.getValue(), v.getValue() + 16);
}
Archive::Value toArchive(const Imath::V3i &v)
{
	return std::vector<int64_t>{v.x, v.y, v.z};
}

void fromArchive(const Archive &a, bool &v)
{
	// Any non-zero integer reads as true.
	v = a.read<int64_t>("value") != 0;
}
void fromArchive(const Archive &a, int &v)
{
	v = static_cast<int>(a.read<int64_t>("value"));
}
void fromArchive(const Archive &a, int64_t &v)
{
	v = a.read<int64_t>("value");
}
void fromArchive(const Archive &a, float &v)
{
	v = static_cast<float>(a.read<double>("value"));
}
void fromArchive(const Archive &a, double &v)
{
	v = a.read<double>("value");
}
void fromArchive(const Archive &a, std::string &v)
{
	v = a.read<std::string>("value");
}
void fromArchive(const Archive &a, Imath::M44d &v)
{
	const std::vector<double> &d = a.read<std::vector<double>>("value");
	// Checked before copying, because std::copy writes as many values as the archive holds and the
	// matrix has room for exactly 16.
	if (d.size() != 16)
	{
		throw IOException("TypedData::load - a matrix needs 16 values");
	}
	std::copy(d.begin(), d.end(), v.getValue());
}
void fromArchive(const Archive &a, Imath::V3i &v)
{
	const std::vector<int64_t> &d = a.read<std::vector<int64_t>>("value");
	// The three elements are indexed directly below, so the size has to be right first.
	if (d.size() != 3)
	{
		throw IOException("TypedData::load - a vector needs 3 values");
	}
	v = Imath::V3i(static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2]));
}

// The fallback for values that own no heap memory; strings pick the non-template overload below,
// which wins on an equal match.
template <typename T> size_t heapBytes(const T &)
{
	return 0;
}
size_t heapBytes(const std::string &s)
{
	// A capacity of up to 15 is taken to fit inside the string object itself. Beyond that the
	// terminating null is added: capacity 15 gives 0, capacity 31 gives 32.
	return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

void appendValue(MurmurHash &h, bool v)
{
	h.append(v);
}
void appendValue(MurmurHash &h, int v)
{
	h.append(static_cast<int32_t>(v));
}
template <typename T> void appendValue(MurmurHash &h, const T &v)
{
	h.append(v);
}

} // namespace

template <typename T> bool TypedData<T>::isEqualTo(const Object *other) const
{
	// The cast relies on the base comparison having rejected null and other types, so that
	// comparison has to stay on the left of the &&.
	return Data::isEqualTo(other) && static_cast<const TypedData<T> *>(other)->m_value == m_value;
}

template <typename T> void TypedData<T>::hash(MurmurHash &h) const
{
	Data::hash(h);
	appendValue(h, m_value);
}

template <typename T> void TypedData<T>::copyFrom(const Object *other, CopyContext *context)
{
	Data::copyFrom(other, context);
	// A null source or one of an unrelated type leaves m_value as it was.
	if (other && other->isInstanceOf(staticTypeId()))
	{
		m_value = static_cast<const TypedData<T> *>(other)->m_value;
	}
}

template <typename T> void TypedData<T>::save(SaveContext *context) const
{
	Data::save(context);
	// The value goes into a container named after this class, apart from those of its base
	// classes, so entry names cannot clash between levels.
	context->container(staticTypeName(), 0)->write("value", toArchive(m_value));
}

template <typename T> void TypedData<T>::load(LoadContextPtr context)
{
	Data::load(context);
	unsigned int ioVersion = 0;
	// No null check is needed, as container throws when nothing was saved under the name. The
	// temporary pointer keeps the archive alive until fromArchive returns.
	fromArchive(*context->container(staticTypeName(), ioVersion), m_value);
}

template <typename T> void TypedData<T>::memoryUsage(MemoryAccumulator &accumulator) const
{
	Data::memoryUsage(accumulator);
	// Under the value's address, so that data shared by several holders counts once.
	accumulator.accumulate(&m_value, sizeof(T) + heapBytes(m_value));
}

template <typename T> bool GeometricTypedData<T>::isEqualTo(const Object *other) const
{
	return TypedData<T>::isEqualTo(other) && static_cast<const GeometricTypedData<T> *>(other)->m_interpretation == m_interpretation;
}

template <typename T> void GeometricTypedData<T>::hash(MurmurHash &h) const
{
	TypedData<T>::hash(h);
	// Equality depends on the interpretation too, so the hash has to take it in as well as the
	// value.
	h.append(m_interpretation);
}

template <typename T> void GeometricTypedData<T>::copyFrom(const Object *other, Object::CopyContext *context)
{
	TypedData<T>::copyFrom(other, context);
	// The value was already handled by the base call; a source without an interpretation leaves
	// this one's unchanged.
	if (other && other->isInstanceOf(staticTypeId()))
	{
		m_interpretation = static_cast<const GeometricTypedData<T> *>(other)->m_interpretation;
	}
}

template <typename T> void GeometricTypedData<T>::save(Object::SaveContext *context) const
{
	TypedData<T>::save(context);
	context->container(staticTypeName(), 0)->write("interpretation", static_cast<int64_t>(m_interpretation));
}

template <typename T> void GeometricTypedData<T>::load(Object::LoadContextPtr context)
{
	TypedData<T>::load(context);
	unsigned int ioVersion = 0;
	m_interpretation =
	    static_cast<GeometricInterpretation>(context->container(staticTypeName(), ioVersion)->template read<int64_t>("interpretation"));
}

namespace Ostrel
{
// The member definitions are visible only in this file, so a further value type needs an
// instantiation here, along with archive helpers that accept it.
template class TypedData<bool>;
template class TypedData<int>;
template class TypedData<int64_t>;
template class TypedData<float>;
template class TypedData<double>;
template class TypedData<std::string>;
template class TypedData<Imath::M44d>;
template class TypedData<Imath::V3i>;
template class GeometricTypedData<Imath::V3i>;
} // namespace Ostrel

static Object::AbstractTypeDescription<Data> g_dataTypeDescription;
// Concrete types use TypeDescription rather than the abstract form, since loading and copying
// create them through the factory.
static Object::TypeDescription<BoolData> g_boolDataTypeDescription;
static Object::TypeDescription<IntData> g_intDataTypeDescription;
static Object::TypeDescription<Int64Data> g_int64DataTypeDescription;
static Object::TypeDescription<FloatData> g_floatDataTypeDescription;
static Object::TypeDescription<DoubleData> g_doubleDataTypeDescription;
static Object::TypeDescription<StringData> g_stringDataTypeDescription;
static Object::TypeDescription<M44dData> g_m44dDataTypeDescription;
static Object::TypeDescription<TypedData<Imath::V3i>> g_v3iTypedDataTypeDescription;
static Object::TypeDescription<V3iData> g_v3iDataTypeDescription;
