// Cooperative cancellation of long operations.
#pragma once

#include <atomic>

#include "Ostrel/Exception.h"

namespace Ostrel
{

/// Set by one thread to ask operations running on others to stop at their next check.
class Canceller
{
  public:
	void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
	bool cancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

	/// @throw Cancelled when canceller is set and has been cancelled.
	static void check(const Canceller *canceller)
	{
		if (canceller && canceller->cancelled())
		{
			throw Cancelled();
		}
	}

  private:
	std::atomic<bool> m_cancelled{false};
};

} // namespace Ostrel
