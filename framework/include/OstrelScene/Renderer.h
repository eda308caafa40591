// The host renderer handle that renderable objects receive.
#pragma once

#include "Ostrel/RunTimeTyped.h"

namespace OstrelScene
{

/// A renderer that objects describe themselves to. The host's renderers derive from it; the
/// scene layer only passes it through.
class Renderer : public Ostrel::RunTimeTyped
{
  public:
	OSTREL_DECLARE_RUNTIMETYPED(Renderer, Ostrel::RendererTypeId, "Renderer", Ostrel::RunTimeTyped)
};

OSTREL_DECLARE_PTR(Renderer)

} // namespace OstrelScene
