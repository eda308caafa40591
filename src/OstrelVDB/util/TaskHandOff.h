// A parallel loop over TBB's tasks whose hand-offs ThreadSanitizer sees.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <tbb/parallel_for.h>

#include <utility>

namespace OstrelVDB
{

// TBB hands a task's body over and joins it inside libtbb, which is not instrumented: to
// ThreadSanitizer, everything a task reads of its caller's data (its own body first), and
// everything the caller reads of a task's results, would look like a race, and a suppression wide
// enough to hide those hides every race inside the tasks too. These marks make the hand-offs
// visible; in other builds they are nothing.
inline void releaseTo(const void *address)
{
#if defined(__SANITIZE_THREAD__)
	__tsan_release(const_cast<void *>(address));
#else
	(void)address;
#endif
}

inline void acquireFrom(const void *address)
{
#if defined(__SANITIZE_THREAD__)
	__tsan_acquire(const_cast<void *>(address));
#else
	(void)address;
#endif
}

// TBB copies the body into each task before it hands the task over, on the caller's thread or on
// a worker splitting its own task: every copy acquires from its source and releases at its own
// address, and the task acquires there before it runs the body, then releases to the join.
template <typename Body> class HandedOffBody
{
  public:
	HandedOffBody(const Body &body, const void *join) : m_body(body), m_join(join) {}
	HandedOffBody(const HandedOffBody &other) : m_body(acquired(other).m_body), m_join(other.m_join) { releaseTo(this); }
	HandedOffBody &operator=(const HandedOffBody &) = delete;

	template <typename Range> void operator()(const Range &range) const
	{
		acquireFrom(this);
		m_body(range);
		releaseTo(m_join);
	}

  private:
	static const HandedOffBody &acquired(const HandedOffBody &body)
	{
		acquireFrom(&body);
		return body;
	}

	Body m_body;
	const void *m_join;
};

/// tbb::parallel_for, with every hand-off between the caller and the tasks visible to
/// ThreadSanitizer: what the caller did before is seen by the tasks, what they did by the
/// caller once it returns.
template <typename Range, typename Body, typename... Partitioner>
void parallelFor(const Range &range, const Body &body, Partitioner &&...partitioner)
{
	const char join = 0;
	tbb::parallel_for(range, HandedOffBody<Body>(body, &join), std::forward<Partitioner>(partitioner)...);
	acquireFrom(&join);
}

} // namespace OstrelVDB
