// Data holding one value of a fixed type, and its named instances.
#pragma once

#include <cstdint>
#include <string>

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include "Ostrel/Data.h"

namespace Ostrel
{

namespace detail
{
// Imath vectors leave their components unset when default-constructed; typed data starts at zero.
template <typename T> T defaultValue()
{
	return T();
}
template <> inline Imath::V3i defaultValue<Imath::V3i>()
{
	return Imath::V3i(0);
}
} // namespace detail

/// The id and name under which TypedData<T> is registered; specialised for each value type.
template <typename T> struct TypedDataTraits;

/// Holds one value of type T; hashes, compares, copies, saves and accounts for it.
template <typename T> class TypedData : public Data
{
  public:
	OSTREL_DECLARE_OBJECT(TypedData<T>, TypedDataTraits<T>::typeId, TypedDataTraits<T>::typeName, Data)
	using ValueType = T;

	/// A default-constructed value (zero, empty, or the identity matrix).
	TypedData() : m_value(detail::defaultValue<T>()) {}
	explicit TypedData(const T &value) : m_value(value) {}

	const T &readable() const { return m_value; }
	T &writable() { return m_value; }

	bool isEqualTo(const Object *other) const override;
	void hash(MurmurHash &h) const override;
	void copyFrom(const Object *other, CopyContext *context) override;
	void save(SaveContext *context) const override;
	void load(LoadContextPtr context) override;
	void memoryUsage(MemoryAccumulator &accumulator) const override;

  private:
	T m_value;
};

#define OSTREL_DECLARE_TYPEDDATA(T, Id, Name, Alias)                                                                                       \
	template <> struct TypedDataTraits<T>                                                                                                  \
	{                                                                                                                                      \
		static constexpr TypeId typeId = Id;                                                                                               \
		static constexpr const char *typeName = Name;                                                                                      \
	};                                                                                                                                     \
	extern template class TypedData<T>;                                                                                                    \
	using Alias = TypedData<T>;                                                                                                            \
	using Alias##Ptr = boost::intrusive_ptr<Alias>;                                                                                        \
	using Const##Alias##Ptr = boost::intrusive_ptr<const Alias>;

OSTREL_DECLARE_TYPEDDATA(bool, BoolDataTypeId, "BoolData", BoolData)
OSTREL_DECLARE_TYPEDDATA(int, IntDataTypeId, "IntData", IntData)
OSTREL_DECLARE_TYPEDDATA(int64_t, Int64DataTypeId, "Int64Data", Int64Data)
OSTREL_DECLARE_TYPEDDATA(float, FloatDataTypeId, "FloatData", FloatData)
OSTREL_DECLARE_TYPEDDATA(double, DoubleDataTypeId, "DoubleData", DoubleData)
OSTREL_DECLARE_TYPEDDATA(std::string, StringDataTypeId, "StringData", StringData)
OSTREL_DECLARE_TYPEDDATA(Imath::M44d, M44dDataTypeId, "M44dData", M44dData)

} // namespace Ostrel
