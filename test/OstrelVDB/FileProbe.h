// Test helper: everything a host does with a file, through the scene layer and through
// VDBObject, recording which steps were refused with an exception and which answers disagree.
// Shared by the damaged-file tests and the fuzz target.
#pragma once

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include <openvdb/openvdb.h>

#include "Ostrel/InternedString.h"
#include "OstrelScene/SceneInterface.h"
#include "OstrelVDB/VDBObject.h"

namespace OstrelVDBTest
{

inline std::string typeName(const std::type_info &type)
{
	int status = 0;
	char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
	const std::string result = status == 0 && demangled ? demangled : type.name();
	std::free(demangled);
	return result;
}

/// What one layer made of a file: the steps that threw and the answers that disagree.
class Probe
{
  public:
	explicit Probe(const char *layer) : m_layer(layer) {}

	/// Runs one step; an exception derived from std::exception is an acceptable answer and is
	/// recorded as such. Returns false when the step threw.
	template <typename F> bool step(const char *name, F &&f)
	{
		try
		{
			f();
			return true;
		}
		catch (const std::exception &e)
		{
			m_refusals.push_back(std::string(name) + ": " + typeName(typeid(e)));
			if (m_firstMessage.empty())
			{
				m_firstMessage = std::string(name) + ": " + e.what();
			}
		}
		catch (...)
		{
			m_refusals.push_back(std::string(name) + ": exception not derived from std::exception");
			m_problems.push_back(m_refusals.back());
		}
		return false;
	}

	/// Records a disagreement when condition is false.
	void check(bool condition, const std::string &what)
	{
		if (!condition)
		{
			m_problems.push_back(what);
		}
	}

	/// Records a fact worth reporting, such as the number of grids found.
	void note(const std::string &what) { m_notes.push_back(what); }

	/// "outcome LAYER all answers" or "outcome LAYER step: type, ..."; then the first refusal's
	/// message, every disagreement ("problem ...") and every note.
	std::vector<std::string> lines() const
	{
		std::string outcome;
		for (const std::string &refusal : m_refusals)
		{
			outcome += (outcome.empty() ? "" : ", ") + refusal;
		}
		std::vector<std::string> result = {"outcome " + m_layer + " " + (outcome.empty() ? "all answers" : outcome)};
		if (!m_firstMessage.empty())
		{
			result.push_back("message " + m_layer + " " + m_firstMessage.substr(0, 200));
		}
		for (const std::string &problem : m_problems)
		{
			result.push_back("problem " + m_layer + " " + problem);
		}
		for (const std::string &note : m_notes)
		{
			result.push_back(note);
		}
		return result;
	}

	bool consistent() const { return m_problems.empty(); }

  private:
	std::string m_layer;
	std::vector<std::string> m_refusals;
	std::vector<std::string> m_problems;
	std::vector<std::string> m_notes;
	std::string m_firstMessage;
};

namespace Detail
{

inline bool sameBound(const Imath::Box3d &a, const Imath::Box3f &b)
{
	const auto same = [](double x, float y) { return x == double(y) || (std::isnan(x) && std::isnan(y)); };
	return same(a.min.x, b.min.x) && same(a.min.y, b.min.y) && same(a.min.z, b.min.z) && same(a.max.x, b.max.x) && same(a.max.y, b.max.y) &&
	       same(a.max.z, b.max.z);
}

} // namespace Detail

/// Opens the file as a scene, navigates to "vdb", reads both bounds, the object and every grid
/// of it, and every kind of scene hash.
inline void probeScene(const std::string &fileName, Probe &probe)
{
	OstrelScene::SceneInterfacePtr root;
	if (!probe.step("open", [&] { root = OstrelScene::SceneInterface::create(fileName, OstrelScene::SceneInterface::Read); }))
	{
		return;
	}
	probe.check(bool(root), "create gave a null root");
	if (!root)
	{
		return;
	}
	OstrelScene::ConstSceneInterfacePtr child;
	probe.step("child", [&] { child = root->child(Ostrel::InternedString::internedString("vdb")); });
	probe.check(bool(child), "no child vdb");
	if (!child)
	{
		return;
	}

	const Ostrel::ConstObjectPtr object = child->readObject(0.0);
	const OstrelVDB::VDBObject *vdb = dynamic_cast<const OstrelVDB::VDBObject *>(object.get());
	probe.check(vdb != nullptr, "the child's object is not a VDBObject");
	if (!vdb)
	{
		return;
	}
	probe.check(vdb->fileName() == fileName, "the object's file name is not the scene's");

	probe.step("bound",
	           [&]
	           {
		           const Imath::Box3d rootBound = root->readBound(0.0);
		           const Imath::Box3d childBound = child->readBound(0.0);
		           probe.check(Detail::sameBound(rootBound, Imath::Box3f(Imath::V3f(childBound.min), Imath::V3f(childBound.max))),
		                       "root and child bounds differ");
		           probe.check(Detail::sameBound(rootBound, vdb->bound()), "the scene's bound is not the object's");
	           });

	probe.step("findGrid",
	           [&]
	           {
		           for (const std::string &name : vdb->gridNames())
		           {
			           const openvdb::GridBase::ConstPtr grid = vdb->findGrid(name);
			           probe.check(grid && grid->getName() == name, "findGrid of listed grid " + name + " gave no grid of that name");
		           }
	           });

	probe.step("hash",
	           [&]
	           {
		           for (uint32_t kind = OstrelScene::SceneInterface::BoundHash; kind <= OstrelScene::SceneInterface::HierarchyHash; ++kind)
		           {
			           Ostrel::MurmurHash a, b;
			           root->hash(OstrelScene::SceneInterface::HashType(kind), 0.0, a);
			           child->hash(OstrelScene::SceneInterface::HashType(kind), 0.0, b);
		           }
		           probe.check(vdb->hash() == vdb->hash(), "the object's hash changes between calls");
	           });
}

/// Opens the file as a VDBObject and asks it everything: bound, every grid, metadata, hash and
/// memory; then copies it, reads every grid of the copy for editing, hashes and compares it, and
/// recomputes the statistics. Notes "grids N" once open. Returns the edited copy's hash (which
/// serialises every grid, so two files that give the same value hold the same grids), or an
/// empty string when a step before it was refused.
inline std::string probeObject(const std::string &fileName, Probe &probe)
{
	OstrelVDB::VDBObjectPtr object;
	if (!probe.step("open", [&] { object = new OstrelVDB::VDBObject(fileName); }))
	{
		return std::string();
	}
	probe.check(object->unmodifiedFromFile(), "a freshly opened object counts as changed");
	const std::vector<std::string> names = object->gridNames();
	probe.note("grids " + std::to_string(names.size()));

	probe.step("bound", [&] { object->bound(); });

	const OstrelVDB::VDBObject &constObject = *object;
	const bool allRead =
	    probe.step("findGrid",
	               [&]
	               {
		               for (const std::string &name : names)
		               {
			               const openvdb::GridBase::ConstPtr grid = constObject.findGrid(name);
			               probe.check(grid && grid->getName() == name, "findGrid of listed grid " + name + " gave no grid of that name");
			               probe.check(constObject.findGrid(name) == grid, "a second findGrid of " + name + " gave another grid");
		               }
	               });

	probe.step("metadata",
	           [&]
	           {
		           for (const std::string &name : names)
		           {
			           probe.check(bool(object->metadata(name)), "metadata of " + name + " is null");
		           }
		           probe.check(object->unmodifiedFromFile(), "metadata changed an unmodified object");
	           });

	probe.step("hash", [&] { probe.check(object->hash() == object->hash(), "the object's hash changes between calls"); });
	probe.step("memoryUsage", [&] { object->memoryUsage(); });

	// With delayed loading the voxels come from the file only when first touched: comparing
	// serialises them, so a damaged buffer may be refused here rather than by findGrid.
	OstrelVDB::VDBObjectPtr copy;
	if (!probe.step("copy", [&] { copy = object->copy(); }))
	{
		return std::string();
	}
	probe.step("equal", [&] { probe.check(copy->isEqualTo(object.get()) || !allRead, "a copy differs from its source"); });

	// Editing reads what is still unread and copies every grid. (Not compared with the source:
	// a deep copy may simplify a grid's transform, which then serialises differently.)
	std::string content;
	const bool edited =
	    probe.step("edit",
	               [&]
	               {
		               for (const std::string &name : names)
		               {
			               probe.check(bool(copy->findGrid(name)), "writable findGrid of listed grid " + name + " gave null");
		               }
		               content = copy->hash().toString();
	               });

	// On a changed object the statistics are computed from the voxels.
	probe.step("statistics",
	           [&]
	           {
		           for (const std::string &name : names)
		           {
			           copy->metadata(name);
		           }
		           copy->bound();
	           });
	return edited ? content : std::string();
}

} // namespace OstrelVDBTest
