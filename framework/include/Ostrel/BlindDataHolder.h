// An object that carries arbitrary named data for its users alongside its own state.
#pragma once

#include "Ostrel/CompoundObject.h"

namespace Ostrel
{

/// Holds a CompoundObject of blind data, which it hashes, compares, copies, saves, loads and
/// accounts for as part of its own state.
class BlindDataHolder : public Object
{
  public:
	OSTREL_DECLARE_OBJECT(BlindDataHolder, BlindDataHolderTypeId, "BlindDataHolder", Object)

	/// An empty set of blind data.
	BlindDataHolder();

	CompoundObject *blindData() { return m_data.get(); }
	const CompoundObject *blindData() const { return m_data.get(); }

	bool isEqualTo(const Object *other) const override;
	void hash(MurmurHash &h) const override;
	void copyFrom(const Object *other, CopyContext *context) override;
	void save(SaveContext *context) const override;
	void load(LoadContextPtr context) override;
	void memoryUsage(MemoryAccumulator &accumulator) const override;

  private:
	CompoundObjectPtr m_data;
};

OSTREL_DECLARE_PTR(BlindDataHolder)

} // namespace Ostrel
