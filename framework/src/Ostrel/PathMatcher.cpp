/*
 * Splits a slash-separated string into names, dropping empty ones, so that "/a//b/" adds the path
 * a, b.
 */
#include "Ostrel/PathMatcher.h"

#include <boost/algorithm/string/split.hpp>

using namespace Ostrel;

bool PathMatcher::addPath(const std::string &path)
{
	Path p;
	std::vector<std::string> names;
	boost::algorithm::split(names, path, [](char c) { return c == '/'; });
	for (const std::string &name : names)
	{
		if (!name.empty())
		{
			p.push_back(name);
		}
	}
	return addPath(p);
}
