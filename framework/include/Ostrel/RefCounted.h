// Intrusive, atomic reference counting for every framework object.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace Ostrel
{

/// Base of every counted framework object: a new object starts at 0 and is deleted when its
/// count falls back to 0. Copying an object never copies its count.
class RefCounted
{
  public:
	RefCounted() = default;
	RefCounted(const RefCounted &) : m_refCount(0) {}
	RefCounted &operator=(const RefCounted &) { return *this; }
	virtual ~RefCounted() = default;

	/// The number of counted handles currently held.
	int64_t refCount() const { return m_refCount.load(std::memory_order_relaxed); }

	void addRef() const { m_refCount.fetch_add(1, std::memory_order_relaxed); }
	void removeRef() const
	{
		if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
		{
			delete this;
		}
	}

  private:
	mutable std::atomic<int64_t> m_refCount{0};
};

inline void intrusive_ptr_add_ref(const RefCounted *r)
{
	r->addRef();
}
inline void intrusive_ptr_release(const RefCounted *r)
{
	r->removeRef();
}

} // namespace Ostrel

/// Declares TypePtr and ConstTypePtr counted handles for a framework class.
#define OSTREL_DECLARE_PTR(Type)                                                                                                           \
	class Type;                                                                                                                            \
	using Type##Ptr = boost::intrusive_ptr<Type>;                                                                                          \
	using Const##Type##Ptr = boost::intrusive_ptr<const Type>;
