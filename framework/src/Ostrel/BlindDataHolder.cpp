/*
 * Gives an object a compound of extra data and extends the object operations to it. Each override
 * runs the base class's part first and then passes the work on to m_data. The constructor
 * allocates that compound and the methods use it without a null test, so it has to stay non-null.
 */
#include "Ostrel/BlindDataHolder.h"

#include "Ostrel/ObjectContexts.h"

using namespace Ostrel;

BlindDataHolder::BlindDataHolder() : m_data(new CompoundObject)
{
}

bool BlindDataHolder::isEqualTo(const Object *other) const
{
	// The cast is reached only once the base comparison has succeeded.
	return Object::isEqualTo(other) && m_data->isEqualTo(static_cast<const BlindDataHolder *>(other)->m_data.get());
}

void BlindDataHolder::hash(MurmurHash &h) const
{
	Object::hash(h);
	m_data->hash(h);
}

void BlindDataHolder::copyFrom(const Object *other, CopyContext *context)
{
	Object::copyFrom(other, context);
	if (other && other->isInstanceOf(staticTypeId()))
	{
		// Without a context of the caller's, shared members are copied once within this call.
		CopyContext local;
		m_data = (context ? context : &local)->copy(static_cast<const BlindDataHolder *>(other)->m_data.get());
	}
}

void BlindDataHolder::save(SaveContext *context) const
{
	Object::save(context);
	ArchivePtr container = context->container(staticTypeName(), 0);
	context->save(m_data.get(), container.get(), "blindData");
}

void BlindDataHolder::load(LoadContextPtr context)
{
	Object::load(context);
	unsigned int ioVersion = 0;
	ConstArchivePtr container = context->container(staticTypeName(), ioVersion);
	// The container name and the entry name "blindData" must match those used by save().
	m_data = context->load<CompoundObject>(container.get(), "blindData");
}

void BlindDataHolder::memoryUsage(MemoryAccumulator &accumulator) const
{
	Object::memoryUsage(accumulator);
	m_data->memoryUsage(accumulator);
}

static Object::TypeDescription<BlindDataHolder> g_typeDescription;
