// The save and load contexts through which objects write themselves into an Archive.
#pragma once

#include "Ostrel/Archive.h"
#include "Ostrel/Object.h"

namespace Ostrel
{

/// Stands for the archive directory of one object being saved.
class Object::SaveContext
{
  public:
	explicit SaveContext(ArchivePtr directory) : m_directory(std::move(directory)) {}

	/// The directory for the fields of one class of the object's hierarchy, tagged with
	/// that class's version.
	ArchivePtr container(const std::string &typeName, unsigned int ioVersion);
	/// Saves a member object under name in a container.
	void save(const Object *object, Archive *container, const std::string &name);

  private:
	ArchivePtr m_directory;
};

/// Stands for the archive directory of one object being loaded.
class Object::LoadContext : public RefCounted
{
  public:
	explicit LoadContext(ConstArchivePtr directory) : m_directory(std::move(directory)) {}

	/// The container a class saved its fields in; ioVersion receives the version it was saved with.
	/// @throw IOException when the class saved nothing here.
	ConstArchivePtr container(const std::string &typeName, unsigned int &ioVersion) const;
	/// Loads a member object saved under name in a container.
	ObjectPtr load(const Archive *container, const std::string &name) const;

	template <class T> boost::intrusive_ptr<T> load(const Archive *container, const std::string &name) const;

  private:
	ConstArchivePtr m_directory;
};

} // namespace Ostrel

#include "Ostrel/Exception.h"

template <class T> boost::intrusive_ptr<T> Ostrel::Object::LoadContext::load(const Archive *container, const std::string &name) const
{
	ObjectPtr o = load(container, name);
	if (!o->isInstanceOf(T::staticTypeId()))
	{
		throw IOException(std::string("Object::LoadContext::load - \"") + name + "\" is a " + o->typeName() + ", not a " +
		                  T::staticTypeName());
	}
	return boost::static_pointer_cast<T>(o);
}
