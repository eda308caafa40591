// The open file shared by an object, its copies and its unread grids.
#include "LockedFile.h"

#include "io/DescriptorBuild.h"

#include "Ostrel/Exception.h"

#include <map>
#include <system_error>

using namespace OstrelVDB;

namespace
{

// An empty grid of the type, made the first time a file holding that type opens: a descriptor is
// made as one of them, whatever the registry holds by the time it is asked for. Kept for the
// process, since a type's name stands for one C++ type, and a prototype per open would cost a
// registry lookup and a grid made and freed on every open.
const openvdb::GridBase &gridPrototype(const std::string &typeName)
{
	static std::mutex mutex;
	static std::map<std::string, openvdb::GridBase::ConstPtr> prototypes;
	std::lock_guard<std::mutex> lock(mutex);
	auto found = prototypes.find(typeName);
	if (found == prototypes.end())
	{
		found = prototypes.emplace(typeName, openvdb::GridBase::createGrid(typeName)).first;
	}
	return *found->second;
}

} // namespace

VDBObject::LockedFile::LockedFile(const std::string &fileName) : file(ScannedFile::open(fileName)), opened(file->status())
{
	for (const GridScan &grid : file->scan().grids)
	{
		gridPrototype(grid.typeName);
	}
}

void VDBObject::LockedFile::checkUnchanged() const
{
	struct stat s;
	if (::fstat(file->fd(), &s) != 0)
	{
		// Says nothing of the file.
		throw std::system_error(errno, std::generic_category(), "could not examine \"" + file->filename() + "\"");
	}
	if (FileIdentity(s).sameContents(opened))
	{
		return;
	}
	throw Ostrel::IOException("VDBObject::findGrid - \"" + file->filename() +
	                          "\" has changed since it was opened; reopen the file to read it");
}

openvdb::GridBase::Ptr VDBObject::LockedFile::descriptor(size_t index)
{
	std::lock_guard<std::mutex> lock(m_builtMutex);
	m_descriptors.resize(file->scan().grids.size());
	if (!m_descriptors[index])
	{
		m_descriptors[index] = buildDescriptor(file->scan(), index, gridPrototype(file->scan().grids[index].typeName));
	}
	return m_descriptors[index];
}

const openvdb::math::Transform &VDBObject::LockedFile::transform(size_t index)
{
	std::lock_guard<std::mutex> lock(m_builtMutex);
	m_transforms.resize(file->scan().grids.size());
	if (!m_transforms[index])
	{
		m_transforms[index] = buildTransform(file->scan(), index);
	}
	return *m_transforms[index];
}
