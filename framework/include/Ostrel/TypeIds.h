// The numeric type ids of the framework's own types, and the range kept for plug-ins.
#pragma once

namespace Ostrel
{

/// A type's identity in the type registry; plug-ins cast their own values to it.
enum TypeId : unsigned int
{
	InvalidTypeId = 0,
	ObjectTypeId = 1,
	BlindDataHolderTypeId = 52,

	RunTimeTypedTypeId = 100,
	DataTypeId = 101,
	CompoundObjectTypeId = 102,
	BoolDataTypeId = 103,
	IntDataTypeId = 104,
	Int64DataTypeId = 105,
	FloatDataTypeId = 106,
	DoubleDataTypeId = 107,
	StringDataTypeId = 108,
	M44dDataTypeId = 109,
	V3iDataTypeId = 110,
	RendererTypeId = 111,
	V3iTypedDataTypeId = 112,

	RenderableTypeId = 108000,
	VisibleRenderableTypeId = 108018,
	SceneInterfaceTypeId = 108090,

	/// Ids from here on belong to plug-ins (117000 and 117001 are OstrelVDB's).
	FirstPluginTypeId = 117000,
};

} // namespace Ostrel
