# Decides whether the Python modules are built: they need Boost.Python for the interpreter, and
# an interpreter that imports pyopenvdb, whose grid classes they hand out. The first python3 on a
# PATH may be another Python than the system's (a pyenv one without pyopenvdb): on AUTO, when no
# interpreter was named, Debian's /usr/bin/python3 is tried before the modules are turned off.
# -DPython3_EXECUTABLE=... names the interpreter and is kept as given.
# Sets OSTRELVDB_PYTHON, OSTRELVDB_PYTHON_TAG (311), OSTRELVDB_PYTHON_SITE_SCRIPT (the script that
# finds the modules' folder for a prefix) and OSTRELVDB_PYTHON_INSTALL_DIR.
set(OSTRELVDB_PYTHON OFF)
if(NOT OSTRELVDB_BUILD_PYTHON MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "OSTRELVDB_BUILD_PYTHON must be AUTO, ON or OFF")
endif()

# What stands in the way of building for the interpreter find_package(Python3) chose; empty when
# nothing does.
function(ostrelvdb_python_problem out)
  set(problem "")
  if(NOT Python3_FOUND)
    set(problem "no Python 3 interpreter with its development files")
  else()
    set(tag ${Python3_VERSION_MAJOR}${Python3_VERSION_MINOR})
    find_package(Boost 1.70 QUIET OPTIONAL_COMPONENTS python${tag})
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pyopenvdb" RESULT_VARIABLE pyopenvdb OUTPUT_QUIET ERROR_QUIET)
    if(NOT TARGET Boost::python${tag})
      set(problem "no Boost.Python for Python ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR} (libboost-python-dev)")
    elseif(NOT pyopenvdb EQUAL 0)
      set(problem "${Python3_EXECUTABLE} cannot import pyopenvdb (python3-openvdb)")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

if(NOT OSTRELVDB_BUILD_PYTHON STREQUAL "OFF")
  # Not named on the command line (nor chosen by an earlier configure, which is kept): the first
  # python3 on PATH, or Debian's when that one has no pyopenvdb. Decided before find_package,
  # whose targets stay with the first interpreter it was run for.
  set(ostrelvdb_python_named OFF)
  set(ostrelvdb_python_why "")
  if(DEFINED CACHE{Python3_EXECUTABLE})
    if(Python3_EXECUTABLE STREQUAL OSTRELVDB_PYTHON_CHOSEN)
      set(ostrelvdb_python_why "${OSTRELVDB_PYTHON_CHOSEN_WHY}")
    else()
      set(ostrelvdb_python_named ON)
    endif()
  else()
    find_program(ostrelvdb_first_python3 NAMES python3 NO_CACHE)
    set(ostrelvdb_system_python /usr/bin/python3)
    if(ostrelvdb_first_python3)
      set(ostrelvdb_chosen ${ostrelvdb_first_python3})
      execute_process(COMMAND ${ostrelvdb_first_python3} -c "import pyopenvdb" RESULT_VARIABLE ostrelvdb_pyopenvdb
        OUTPUT_QUIET ERROR_QUIET)
      if(NOT ostrelvdb_pyopenvdb EQUAL 0 AND EXISTS ${ostrelvdb_system_python}
         AND NOT ostrelvdb_first_python3 STREQUAL ostrelvdb_system_python)
        execute_process(COMMAND ${ostrelvdb_system_python} -c "import pyopenvdb" RESULT_VARIABLE ostrelvdb_pyopenvdb
          OUTPUT_QUIET ERROR_QUIET)
        if(ostrelvdb_pyopenvdb EQUAL 0)
          set(ostrelvdb_chosen ${ostrelvdb_system_python})
          set(ostrelvdb_python_why " (the first python3 on PATH, ${ostrelvdb_first_python3}, cannot import pyopenvdb)")
        endif()
      endif()
      set(Python3_EXECUTABLE ${ostrelvdb_chosen} CACHE FILEPATH "The Python the modules are built for")
      # So that a later configure still tells why, and knows the choice was not the user's.
      set(OSTRELVDB_PYTHON_CHOSEN ${ostrelvdb_chosen} CACHE INTERNAL "")
      set(OSTRELVDB_PYTHON_CHOSEN_WHY "${ostrelvdb_python_why}" CACHE INTERNAL "")
    endif()
  endif()
  find_package(Python3 COMPONENTS Interpreter Development.Module)
  ostrelvdb_python_problem(ostrelvdb_python_missing)
  if(NOT ostrelvdb_python_missing STREQUAL "" AND ostrelvdb_python_named)
    string(APPEND ostrelvdb_python_missing "; pass -DPython3_EXECUTABLE=/usr/bin/python3")
  endif()

  if(ostrelvdb_python_missing STREQUAL "")
    set(OSTRELVDB_PYTHON ON)
    set(OSTRELVDB_PYTHON_TAG ${Python3_VERSION_MAJOR}${Python3_VERSION_MINOR})
    find_package(Boost 1.70 REQUIRED COMPONENTS python${OSTRELVDB_PYTHON_TAG})
    message(STATUS "Python modules: built for ${Python3_EXECUTABLE} (Python ${Python3_VERSION})${ostrelvdb_python_why}")
  elseif(OSTRELVDB_BUILD_PYTHON STREQUAL "ON")
    message(FATAL_ERROR "OSTRELVDB_BUILD_PYTHON is ON, but: ${ostrelvdb_python_missing}")
  else()
    message(STATUS "Python modules: not built: ${ostrelvdb_python_missing}")
  endif()
endif()

if(NOT OSTRELVDB_PYTHON)
  return()
endif()

# The modules go where the chosen interpreter looks for a prefix's modules, as its own sysconfig
# says: Debian's lib/python3/dist-packages under /usr and lib/python3.11/dist-packages under
# /usr/local, a venv's lib/python3.11/site-packages. The folder is found again as the install
# runs, for the prefix given then (cmake --install --prefix P); setting the option fixes it.
set(OSTRELVDB_PYTHON_SITE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/OstrelVDBPythonSite.py)
# A build folder configured before kept the fixed default of the time in the cache: not a choice.
get_property(ostrelvdb_help CACHE OSTRELVDB_PYTHON_INSTALL_DIR PROPERTY HELPSTRING)
if(ostrelvdb_help STREQUAL "Where the Python modules are installed, relative to the prefix"
   AND OSTRELVDB_PYTHON_INSTALL_DIR MATCHES "^lib/python(3|${Python3_VERSION_MAJOR}\\.${Python3_VERSION_MINOR})/(dist|site)-packages$")
  unset(OSTRELVDB_PYTHON_INSTALL_DIR CACHE)
endif()
set(OSTRELVDB_PYTHON_INSTALL_DIR "" CACHE STRING
  "Where the Python modules are installed, relative to the prefix; empty: from the interpreter's sysconfig for the prefix")
execute_process(COMMAND ${Python3_EXECUTABLE} ${OSTRELVDB_PYTHON_SITE_SCRIPT} ${CMAKE_INSTALL_PREFIX}
  OUTPUT_VARIABLE ostrelvdb_python_site OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE ostrelvdb_python_site_status)
if(NOT ostrelvdb_python_site_status EQUAL 0 OR ostrelvdb_python_site STREQUAL "")
  message(FATAL_ERROR "${Python3_EXECUTABLE} could not say where modules go under ${CMAKE_INSTALL_PREFIX}")
endif()
if(OSTRELVDB_PYTHON_INSTALL_DIR STREQUAL "")
  message(STATUS "Python modules: installed into ${CMAKE_INSTALL_PREFIX}/${ostrelvdb_python_site} (for another --prefix, where ${Python3_EXECUTABLE} looks under it)")
else()
  message(STATUS "Python modules: installed into ${CMAKE_INSTALL_PREFIX}/${OSTRELVDB_PYTHON_INSTALL_DIR}")
endif()
