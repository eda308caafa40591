// Objects that can be sent to a renderer.
#pragma once

#include "Ostrel/BlindDataHolder.h"

namespace OstrelScene
{

/// Base of everything a renderer can receive; carries blind data.
class Renderable : public Ostrel::BlindDataHolder
{
  public:
	OSTREL_DECLARE_OBJECT(Renderable, Ostrel::RenderableTypeId, "Renderable", Ostrel::BlindDataHolder)

  protected:
	Renderable() = default;
};

OSTREL_DECLARE_PTR(Renderable)

} // namespace OstrelScene
