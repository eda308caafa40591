// A set of scene paths.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Ostrel/InternedString.h"

namespace Ostrel
{

/// A set of paths, each a list of names below the root; a default one holds no paths.
class PathMatcher
{
  public:
	using Path = std::vector<InternedString>;

	PathMatcher() = default;

	/// Adds a path; returns false when it was present already.
	bool addPath(const Path &path) { return m_paths.insert(path).second; }
	/// Adds a path given as text, names separated by '/'.
	bool addPath(const std::string &path);
	/// Removes a path; returns false when it was absent.
	bool removePath(const Path &path) { return m_paths.erase(path) != 0; }
	/// True when the set holds exactly that path.
	bool contains(const Path &path) const { return m_paths.count(path) != 0; }

	bool isEmpty() const { return m_paths.empty(); }
	size_t size() const { return m_paths.size(); }
	/// The paths in order.
	std::vector<Path> paths() const { return {m_paths.begin(), m_paths.end()}; }

	bool operator==(const PathMatcher &other) const { return m_paths == other.m_paths; }
	bool operator!=(const PathMatcher &other) const { return m_paths != other.m_paths; }

  private:
	std::set<Path> m_paths;
};

} // namespace Ostrel
