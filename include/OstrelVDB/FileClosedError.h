// The error of reading a grid whose file its object has closed.
#pragma once

#include <string>
#include <utility>

#include "Ostrel/Exception.h"

namespace OstrelVDB
{

/// A grid was still to be read when its object closed its file (VDBObject::close()): it can no
/// longer be read through that object. An Ostrel::InvalidArgumentException, as the caller asked
/// for something the object no longer offers; nothing is wrong with the file.
class FileClosedError : public Ostrel::InvalidArgumentException
{
  public:
	/// The error for the grid of that name.
	explicit FileClosedError(std::string gridName)
	    : Ostrel::InvalidArgumentException("the file of this object is closed: grid \"" + gridName + "\" was still to be read"),
	      m_gridName(std::move(gridName))
	{
	}

	/// The name of the grid that was asked for.
	const std::string &gridName() const noexcept { return m_gridName; }

  private:
	std::string m_gridName;
};

} // namespace OstrelVDB
