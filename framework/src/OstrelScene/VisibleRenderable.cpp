#include "OstrelScene/VisibleRenderable.h"

using namespace OstrelScene;

// Both are abstract: known to the type registry, not to the factory.
static Ostrel::Object::AbstractTypeDescription<Renderable> g_renderableTypeDescription;
static Ostrel::Object::AbstractTypeDescription<VisibleRenderable> g_visibleRenderableTypeDescription;
