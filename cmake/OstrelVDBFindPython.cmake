# Decides whether the Python modules are built: they need Boost.Python for the interpreter, and
# an interpreter that imports pyopenvdb, whose grid classes they hand out. The first python3 on a
# PATH may be another Python than the system's (a pyenv one without pyopenvdb); pass
# -DPython3_EXECUTABLE=/usr/bin/python3 to pick the one that has it.
# Sets OSTRELVDB_PYTHON, OSTRELVDB_PYTHON_TAG (311) and OSTRELVDB_PYTHON_INSTALL_DIR.
set(OSTRELVDB_PYTHON OFF)
if(NOT OSTRELVDB_BUILD_PYTHON MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "OSTRELVDB_BUILD_PYTHON must be AUTO, ON or OFF")
endif()

if(NOT OSTRELVDB_BUILD_PYTHON STREQUAL "OFF")
  set(ostrelvdb_python_missing "")
  find_package(Python3 COMPONENTS Interpreter Development.Module)
  if(NOT Python3_FOUND)
    set(ostrelvdb_python_missing "no Python 3 interpreter with its development files")
  else()
    set(OSTRELVDB_PYTHON_TAG ${Python3_VERSION_MAJOR}${Python3_VERSION_MINOR})
    find_package(Boost 1.70 OPTIONAL_COMPONENTS python${OSTRELVDB_PYTHON_TAG})
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pyopenvdb" RESULT_VARIABLE ostrelvdb_pyopenvdb OUTPUT_QUIET ERROR_QUIET)
    if(NOT TARGET Boost::python${OSTRELVDB_PYTHON_TAG})
      set(ostrelvdb_python_missing "no Boost.Python for Python ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR} (libboost-python-dev)")
    elseif(NOT ostrelvdb_pyopenvdb EQUAL 0)
      set(ostrelvdb_python_missing "${Python3_EXECUTABLE} cannot import pyopenvdb (python3-openvdb); pass -DPython3_EXECUTABLE=/usr/bin/python3")
    endif()
  endif()

  if(ostrelvdb_python_missing STREQUAL "")
    set(OSTRELVDB_PYTHON ON)
    message(STATUS "Python modules: built for ${Python3_EXECUTABLE}")
  elseif(OSTRELVDB_BUILD_PYTHON STREQUAL "ON")
    message(FATAL_ERROR "OSTRELVDB_BUILD_PYTHON is ON, but: ${ostrelvdb_python_missing}")
  else()
    message(STATUS "Python modules: not built: ${ostrelvdb_python_missing}")
  endif()
endif()

# Debian's Python looks in lib/python3/dist-packages under /usr; other prefixes use the
# interpreter's own versioned site-packages.
if(NOT OSTRELVDB_PYTHON)
  return()
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ostrelvdb_python_default_dir lib/python3/dist-packages)
else()
  set(ostrelvdb_python_default_dir lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages)
endif()
set(OSTRELVDB_PYTHON_INSTALL_DIR ${ostrelvdb_python_default_dir} CACHE STRING
  "Where the Python modules are installed, relative to the prefix")
