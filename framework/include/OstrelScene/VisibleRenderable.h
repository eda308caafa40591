// Renderable objects that occupy space.
#pragma once

#include <Imath/ImathBox.h>

#include "OstrelScene/Renderable.h"
#include "OstrelScene/Renderer.h"

namespace OstrelScene
{

/// A renderable with a bounding box.
class VisibleRenderable : public Renderable
{
  public:
	OSTREL_DECLARE_OBJECT(VisibleRenderable, Ostrel::VisibleRenderableTypeId, "VisibleRenderable", Renderable)

	/// Describes the object to a renderer.
	virtual void render(Renderer *renderer) const = 0;
	/// The object's bound in its own space.
	virtual Imath::Box3f bound() const = 0;

  protected:
	VisibleRenderable() = default;
};

OSTREL_DECLARE_PTR(VisibleRenderable)

} // namespace OstrelScene
