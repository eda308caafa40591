# Debian installs OpenVDB's find module in its own folder; make find_package(OpenVDB) see it.
find_path(OSTRELVDB_OPENVDB_MODULE_DIR FindOpenVDB.cmake
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/OpenVDB /usr/lib/cmake/OpenVDB /usr/local/lib/cmake/OpenVDB
  NO_DEFAULT_PATH)
if(OSTRELVDB_OPENVDB_MODULE_DIR)
  list(PREPEND CMAKE_MODULE_PATH ${OSTRELVDB_OPENVDB_MODULE_DIR})
endif()
