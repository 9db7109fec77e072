# Finds libmicrohttpd, the HTTP server library of the gateway (Debian's
# libmicrohttpd-dev), through its pkg-config file when there is one, else by
# its header and library.
#
# Imported target: MicroHTTPD::MicroHTTPD.
# Result variables: MicroHTTPD_FOUND, MicroHTTPD_VERSION, MicroHTTPD_INCLUDE_DIR.

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PC_MicroHTTPD QUIET libmicrohttpd)
endif()

find_path(MicroHTTPD_INCLUDE_DIR NAMES microhttpd.h HINTS ${PC_MicroHTTPD_INCLUDE_DIRS})
find_library(MicroHTTPD_LIBRARY NAMES microhttpd HINTS ${PC_MicroHTTPD_LIBRARY_DIRS})

if(MicroHTTPD_INCLUDE_DIR AND EXISTS "${MicroHTTPD_INCLUDE_DIR}/microhttpd.h")
  # MHD_VERSION 0x00097500 is 0.9.75.
  file(STRINGS "${MicroHTTPD_INCLUDE_DIR}/microhttpd.h" _mhd_version_line
       REGEX "^#define[ \t]+MHD_VERSION[ \t]+0x[0-9a-fA-F]+")
  string(REGEX REPLACE ".*0x([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F]).*"
         "\\1;\\2;\\3" _mhd_parts "${_mhd_version_line}")
  set(MicroHTTPD_VERSION "")
  foreach(part IN LISTS _mhd_parts)
    math(EXPR part "0x${part}" OUTPUT_FORMAT DECIMAL)
    string(APPEND MicroHTTPD_VERSION "${part}.")
  endforeach()
  string(REGEX REPLACE "\\.$" "" MicroHTTPD_VERSION "${MicroHTTPD_VERSION}")
  unset(_mhd_version_line)
  unset(_mhd_parts)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MicroHTTPD
  REQUIRED_VARS MicroHTTPD_LIBRARY MicroHTTPD_INCLUDE_DIR
  VERSION_VAR MicroHTTPD_VERSION
  REASON_FAILURE_MESSAGE "install the Debian package libmicrohttpd-dev (apt-get install libmicrohttpd-dev)")

if(MicroHTTPD_FOUND AND NOT TARGET MicroHTTPD::MicroHTTPD)
  add_library(MicroHTTPD::MicroHTTPD UNKNOWN IMPORTED)
  set_target_properties(MicroHTTPD::MicroHTTPD PROPERTIES
    IMPORTED_LOCATION "${MicroHTTPD_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MicroHTTPD_INCLUDE_DIR}")
endif()

mark_as_advanced(MicroHTTPD_INCLUDE_DIR MicroHTTPD_LIBRARY)
