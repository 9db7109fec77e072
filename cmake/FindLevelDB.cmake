# Finds the LevelDB library and headers. Debian's package also ships a CMake
# package, but its target asks for -lsnappy, which only libsnappy-dev provides;
# the shared libleveldb brings its own dependencies, so this module links it
# alone.
#
# Imported target: LevelDB::leveldb.
# Result variables: LevelDB_FOUND, LevelDB_VERSION, LevelDB_INCLUDE_DIR, LevelDB_LIBRARY.

find_path(LevelDB_INCLUDE_DIR NAMES leveldb/db.h)
find_library(LevelDB_LIBRARY NAMES leveldb)

if(LevelDB_INCLUDE_DIR AND EXISTS "${LevelDB_INCLUDE_DIR}/leveldb/db.h")
  file(STRINGS "${LevelDB_INCLUDE_DIR}/leveldb/db.h" _leveldb_version_lines
       REGEX "^static const int k(Major|Minor)Version = [0-9]+;")
  foreach(_leveldb_line IN LISTS _leveldb_version_lines)
    if(_leveldb_line MATCHES "kMajorVersion = ([0-9]+);")
      set(_leveldb_major "${CMAKE_MATCH_1}")
    elseif(_leveldb_line MATCHES "kMinorVersion = ([0-9]+);")
      set(_leveldb_minor "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(LevelDB_VERSION "${_leveldb_major}.${_leveldb_minor}")
  unset(_leveldb_line)
  unset(_leveldb_version_lines)
  unset(_leveldb_major)
  unset(_leveldb_minor)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LevelDB
  REQUIRED_VARS LevelDB_LIBRARY LevelDB_INCLUDE_DIR
  VERSION_VAR LevelDB_VERSION
  REASON_FAILURE_MESSAGE "install the Debian package libleveldb-dev (apt-get install libleveldb-dev)")

if(LevelDB_FOUND AND NOT TARGET LevelDB::leveldb)
  add_library(LevelDB::leveldb UNKNOWN IMPORTED)
  set_target_properties(LevelDB::leveldb PROPERTIES
    IMPORTED_LOCATION "${LevelDB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LevelDB_INCLUDE_DIR}")
endif()

mark_as_advanced(LevelDB_INCLUDE_DIR LevelDB_LIBRARY)
