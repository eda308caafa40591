// The abstract base of the framework's value objects.
#pragma once

#include "Ostrel/Object.h"

namespace Ostrel
{

/// An Object that holds a plain value.
class Data : public Object
{
  public:
	OSTREL_DECLARE_OBJECT(Data, DataTypeId, "Data", Object)

  protected:
	Data() = default;
};

OSTREL_DECLARE_PTR(Data)

} // namespace Ostrel
