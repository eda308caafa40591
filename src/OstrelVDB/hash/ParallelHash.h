// Runs independent pieces of a hash at once on TBB's worker threads.
#pragma once

#include <cstddef>
#include <functional>

namespace OstrelVDB
{

/// Calls compute(i) for every i below count, on TBB's workers when it pays and TBB may use two
/// threads, else in order on the calling thread. Returns once every call has ended. When calls
/// throw, the exception of the lowest failing index is rethrown, and indices above a failure
/// already seen may be skipped. Everything the calls did happens before the return, in a way
/// that the sanitizers see. The work runs isolated: the caller's thread, while it waits, takes
/// up none of its own outer tasks, which might wait for locks that the caller holds.
void computeInParallel(size_t count, const std::function<void(size_t)> &compute);

/// The threads TBB may use here: the arena's limit (the CPUs the process may run on, by default)
/// or a global_control's, whichever is lower. Under a limit of one no task should be made at all,
/// since the arena's unmet demand would start worker threads the moment the limit is lifted.
size_t tbbThreadLimit();

} // namespace OstrelVDB
