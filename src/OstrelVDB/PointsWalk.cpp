#include "PointsWalk.h"

namespace OstrelVDB
{

void walkPointsBuffers(Cursor &, uint64_t, uint32_t)
{
	// Not walked yet: the buffers are left to OpenVDB's reader, as before.
}

} // namespace OstrelVDB
