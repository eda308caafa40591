/*
 * Registers the Renderer type with the run-time type system during static initialisation.
 */
#include "OstrelScene/Renderer.h"

using namespace OstrelScene;

static Ostrel::RunTimeTyped::TypeDescription<Renderer> g_typeDescription;
