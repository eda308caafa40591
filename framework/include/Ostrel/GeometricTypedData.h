// Typed data whose value carries a geometric interpretation (point, vector, ...).
#pragma once

#include <Imath/ImathVec.h>

#include "Ostrel/TypedData.h"

namespace Ostrel
{

/// How a geometric value is to be transformed.
enum class GeometricInterpretation : int32_t
{
	None = 0,
	Point,
	Normal,
	Vector,
	Color,
	UV,
};

/// The id and name under which GeometricTypedData<T> is registered; specialised for each value type.
template <typename T> struct GeometricTypedDataTraits;

/// TypedData<T> plus an interpretation, which takes part in hashing, equality and saving.
template <typename T> class GeometricTypedData : public TypedData<T>
{
  public:
	OSTREL_DECLARE_OBJECT(GeometricTypedData<T>, GeometricTypedDataTraits<T>::typeId, GeometricTypedDataTraits<T>::typeName, TypedData<T>)

	/// A default value interpreted as None.
	GeometricTypedData() = default;
	/// The value with an interpretation, None unless given.
	explicit GeometricTypedData(const T &value, GeometricInterpretation interpretation = GeometricInterpretation::None)
	    : TypedData<T>(value), m_interpretation(interpretation)
	{
	}

	GeometricInterpretation getInterpretation() const { return m_interpretation; }
	void setInterpretation(GeometricInterpretation interpretation) { m_interpretation = interpretation; }

	bool isEqualTo(const Object *other) const override;
	void hash(MurmurHash &h) const override;
	void copyFrom(const Object *other, Object::CopyContext *context) override;
	void save(Object::SaveContext *context) const override;
	void load(Object::LoadContextPtr context) override;

  private:
	GeometricInterpretation m_interpretation = GeometricInterpretation::None;
};

template <> struct TypedDataTraits<Imath::V3i>
{
	static constexpr TypeId typeId = V3iTypedDataTypeId;
	static constexpr const char *typeName = "V3iTypedData";
};

template <> struct GeometricTypedDataTraits<Imath::V3i>
{
	static constexpr TypeId typeId = V3iDataTypeId;
	static constexpr const char *typeName = "V3iData";
};

extern template class TypedData<Imath::V3i>;
extern template class GeometricTypedData<Imath::V3i>;
using V3iData = GeometricTypedData<Imath::V3i>;
using V3iDataPtr = boost::intrusive_ptr<V3iData>;
using ConstV3iDataPtr = boost::intrusive_ptr<const V3iData>;

} // namespace Ostrel
