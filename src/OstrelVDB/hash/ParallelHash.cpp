// Independent pieces of a hash computed at once on TBB's workers.
#include "hash/ParallelHash.h"

#include "util/TaskHandOff.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

size_t OstrelVDB::tbbThreadLimit()
{
	const int arenaLimit = tbb::this_task_arena::max_concurrency();
	return std::min(static_cast<size_t>(arenaLimit > 0 ? arenaLimit : 1),
	                tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

void OstrelVDB::computeInParallel(size_t count, const std::function<void(size_t)> &compute)
{
	// Tasks only pay off for two pieces or more, when TBB may use two threads.
	if (count < 2 || tbbThreadLimit() < 2)
	{
		for (size_t index = 0; index < count; ++index)
		{
			compute(index);
		}
		return;
	}

	// Kept rather than left to TBB, which would pass on whichever failure came first in time, not
	// the lowest index.
	std::mutex failureMutex;
	size_t firstFailure = count;
	std::exception_ptr firstError;
	std::atomic<size_t> knownFailure(count);
	const auto run = [&](const tbb::blocked_range<size_t> &range)
	{
		for (size_t index = range.begin(); index != range.end(); ++index)
		{
			if (index > knownFailure.load(std::memory_order_relaxed))
			{
				break;
			}
			try
			{
				compute(index);
			}
			catch (...)
			{
				std::lock_guard<std::mutex> lock(failureMutex);
				if (index < firstFailure)
				{
					firstFailure = index;
					firstError = std::current_exception();
					knownFailure.store(index, std::memory_order_relaxed);
				}
			}
		}
	};
	// One task per piece: a grid is far more work than a task, and grids differ widely in size.
	tbb::this_task_arena::isolate([&] { parallelFor(tbb::blocked_range<size_t>(0, count, 1), run, tbb::simple_partitioner()); });

	std::lock_guard<std::mutex> lock(failureMutex);
	if (firstError)
	{
		std::rethrow_exception(firstError);
	}
}
