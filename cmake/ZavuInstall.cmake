# Install rules of the libraries and the tool: `cmake --install <build>
# [--prefix <dir>]` puts under the prefix
#   <bindir>/zavu            the command-line tool
#   <bindir>/zavu-daemon     the program that runs `zavu daemon` (the tool
#                            starts it from its own directory)
#   <includedir>/            every public header (the whole include/ directory)
#   <libdir>/                libmh, libkestro_crypto, libkestro_hashing, libzavu,
#                            libzavu_gateway, libzavu_blockstore, libzavu_filegraph,
#                            libzavu_gateway_filegraph, libzavu_net, libzavu_api,
#                            libzavu_discovery, libzavu_exchange
#   <libdir>/cmake/zavu/     the CMake package: find_package(zavu CONFIG) gives
#                            zavu::mh, zavu::kestro_crypto, zavu::kestro_hashing,
#                            zavu::zavu, zavu::zavu_gateway, zavu::zavu_blockstore,
#                            zavu::zavu_filegraph, zavu::zavu_gateway_filegraph, zavu::zavu_net
#                            zavu::zavu_api, zavu::zavu_discovery and zavu::zavu_exchange
#   <libdir>/pkgconfig/      mh.pc, kestro_crypto.pc, kestro_hashing.pc, zavu.pc,
#                            zavu_gateway.pc, zavu_blockstore.pc, zavu_filegraph.pc,
#                            zavu_gateway_filegraph.pc, zavu_net.pc, zavu_api.pc,
#                            zavu_discovery.pc, zavu_exchange.pc
# The rules go by target and by directory, and the pkg-config dependencies are
# read from the targets' link libraries, so sources, headers and link
# dependencies added to the targets are covered without edits here.
# Included at the end of the root CMakeLists.txt, once the targets are complete.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZAVU_INSTALL_TARGETS mh kestro_crypto kestro_hashing zavu zavu_gateway zavu_blockstore
    zavu_filegraph zavu_gateway_filegraph zavu_net zavu_api zavu_discovery zavu_exchange)
set(ZAVU_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zavu")

# Consumers compile the headers as C++20, as the libraries do. Shared builds
# get a soname that changes with every minor version while the major is 0.
foreach(target IN LISTS ZAVU_INSTALL_TARGETS)
  target_compile_features(${target} PUBLIC cxx_std_20)
endforeach()
set_target_properties(${ZAVU_INSTALL_TARGETS} PROPERTIES
  VERSION "${PROJECT_VERSION}"
  SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")

# Installed shared libraries find the project's other libraries beside
# them, and the programs find them in <libdir>, wherever the prefix is: a
# program's own run path does not reach the libraries that a library it
# links needs (libzavu's libmh). -DCMAKE_SKIP_INSTALL_RPATH=ON leaves them out.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH ZAVU_BINDIR_TO_LIBDIR "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(${ZAVU_INSTALL_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(zavu_tool zavu_daemon PROPERTIES
    INSTALL_RPATH "$ORIGIN/${ZAVU_BINDIR_TO_LIBDIR}")
endif()

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(TARGETS ${ZAVU_INSTALL_TARGETS} EXPORT zavuTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# The command-line tool and its serving program, side by side, linked
# statically or against the libraries above.
install(TARGETS zavu_tool zavu_daemon RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The CMake package. Mbed TLS has no CMake package on Debian and LevelDB's asks
# for more than it needs, so the project's find modules are installed beside
# the config, which uses them.
install(EXPORT zavuTargets NAMESPACE zavu:: DESTINATION "${ZAVU_INSTALL_CMAKEDIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/zavuConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/zavuConfig.cmake" INSTALL_DESTINATION "${ZAVU_INSTALL_CMAKEDIR}")
# Until 1.0 a new minor version may break the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zavuConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/zavuConfig.cmake" "${PROJECT_BINARY_DIR}/zavuConfigVersion.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/FindMbedTLS.cmake" "${CMAKE_CURRENT_LIST_DIR}/FindLevelDB.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/FindMicroHTTPD.cmake"
        DESTINATION "${ZAVU_INSTALL_CMAKEDIR}")

# zavu_pc_search_flags(<name> <library> <include-dir>) sets ZAVU_PC_<name>_LIBS
# and ZAVU_PC_<name>_CFLAGS to the -L and -I that a library found outside the
# compiler's default directories needs, else to nothing.
function(zavu_pc_search_flags name library include_dir)
  set(libs "")
  set(cflags "")
  get_filename_component(libdir "${library}" DIRECTORY)
  if(NOT libdir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(libs "-L${libdir}")
  endif()
  if(NOT include_dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    set(cflags "-I${include_dir}")
  endif()
  set(ZAVU_PC_${name}_LIBS "${libs}" PARENT_SCOPE)
  set(ZAVU_PC_${name}_CFLAGS "${cflags}" PARENT_SCOPE)
endfunction()
zavu_pc_search_flags(MBEDTLS "${MbedTLS_CRYPTO_LIBRARY}" "${MbedTLS_INCLUDE_DIR}")
zavu_pc_search_flags(LEVELDB "${LevelDB_LIBRARY}" "${LevelDB_INCLUDE_DIR}")
zavu_pc_search_flags(MICROHTTPD "${MicroHTTPD_LIBRARY}" "${MicroHTTPD_INCLUDE_DIR}")

# zavu_pc_add_dependency(<item> <requires-var> <libs-var> <cflags-var>) appends
# what the link library <item> of an installed target means to a pkg-config
# file: one of the installed libraries and OpenSSL's libcrypto (which has a
# pkg-config file) go into Requires, Mbed TLS, LevelDB, the HTTP library and
# plain system libraries into Libs, build-only items nowhere. The HTTP
# library's own pkg-config file is not required: its Requires.private names
# its TLS library, whose --static chain asks for libraries that Debian's
# packages of it do not install, and the gateway does not use TLS. An item of any other
# kind stops the configuration, so that no pkg-config file silently lacks it.
function(zavu_pc_add_dependency item requires_var libs_var cflags_var)
  set(requires "${${requires_var}}")
  set(libs "${${libs_var}}")
  set(cflags "${${cflags_var}}")
  if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
    set(item "${CMAKE_MATCH_1}")
  endif()
  if(item MATCHES "^\\$<BUILD_INTERFACE:.*>$")
    return()
  elseif(item IN_LIST ZAVU_INSTALL_TARGETS)
    list(APPEND requires "${item}")
  elseif(item STREQUAL "OpenSSL::Crypto")
    list(APPEND requires "libcrypto")
  elseif(item STREQUAL "OpenSSL::SSL")
    list(APPEND requires "libssl")
  elseif(item STREQUAL "LevelDB::leveldb")
    list(APPEND libs ${ZAVU_PC_LEVELDB_LIBS} "-lleveldb")
    list(APPEND cflags ${ZAVU_PC_LEVELDB_CFLAGS})
  elseif(item MATCHES "^MbedTLS::(mbedcrypto|mbedx509|mbedtls)$")
    list(APPEND libs ${ZAVU_PC_MBEDTLS_LIBS} "-l${CMAKE_MATCH_1}")
    list(APPEND cflags ${ZAVU_PC_MBEDTLS_CFLAGS})
  elseif(item STREQUAL "MicroHTTPD::MicroHTTPD")
    list(APPEND libs ${ZAVU_PC_MICROHTTPD_LIBS} "-lmicrohttpd")
    list(APPEND cflags ${ZAVU_PC_MICROHTTPD_CFLAGS})
  elseif(item STREQUAL "Threads::Threads")
    list(APPEND libs "-pthread")
  elseif(item MATCHES "^-")
    list(APPEND libs "${item}")
  elseif(item MATCHES "^[A-Za-z0-9_+.-]+$" AND NOT TARGET "${item}")
    list(APPEND libs "-l${item}")  # a system library by name: m, dl, ...
  else()
    message(FATAL_ERROR "cmake/ZavuInstall.cmake: no pkg-config form for the link library "
                        "'${item}' of an installed library: add one to zavu_pc_add_dependency")
  endif()
  foreach(var requires libs cflags)
    list(REMOVE_DUPLICATES ${var})
    set(${${var}_var} "${${var}}" PARENT_SCOPE)
  endforeach()
endfunction()

# The pkg-config files. A static library's consumer links everything the
# library links, so all of it goes into Requires and Libs and a plain
# `pkg-config --libs` suffices; a shared library's private dependencies go
# into Requires.private and Libs.private. The prefix is filled in at install
# time, so that `cmake --install --prefix <dir>` gives files that point at <dir>.
set(ZAVU_PC_DESCRIPTION_mh "Multihash: digests tagged with their hash function and length")
set(ZAVU_PC_DESCRIPTION_kestro_crypto
    "Base16, Base58 and Base64 codecs, RSA identity keys and SHA-256")
set(ZAVU_PC_DESCRIPTION_kestro_hashing
    "SHA2-256, SHA2-512 and identity digests and multihashes of content over OpenSSL")
set(ZAVU_PC_DESCRIPTION_zavu_blockstore "The block store: blocks by multihash in LevelDB")
set(ZAVU_PC_DESCRIPTION_zavu_filegraph
    "The file graph: files and directories as blocks, importer, reader, pins")
set(ZAVU_PC_DESCRIPTION_zavu "Content identifiers, multibase, node repository and commands")
set(ZAVU_PC_DESCRIPTION_zavu_gateway "HTTP gateway: content by CID for browsers and HTTP clients")
set(ZAVU_PC_DESCRIPTION_zavu_gateway_filegraph
    "The HTTP gateway's content from the file graph over a block store")
set(ZAVU_PC_DESCRIPTION_zavu_api
    "The node's HTTP API: the daemon's server and the client commands are sent with")
set(ZAVU_PC_DESCRIPTION_zavu_discovery
    "Local discovery: multicast DNS service announcements and queries between nodes")
set(ZAVU_PC_DESCRIPTION_zavu_exchange
    "Block exchange: peers' wants answered from a store, missing blocks fetched from peers")
set(ZAVU_PC_DESCRIPTION_zavu_net
    "Peer connections: the frames of the peer protocol and TLS 1.3 connections between nodes")
set(ZAVU_PC_PREFIX "@ZAVU_PC_PREFIX@")  # left for the install step
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZAVU_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZAVU_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

# zavu_pc_configure(<target>) writes <target>.pc.in into the build tree: the
# pkg-config file of the installed library <target>, less its prefix.
function(zavu_pc_configure ZAVU_PC_NAME)
  get_target_property(type ${ZAVU_PC_NAME} TYPE)
  get_target_property(linked ${ZAVU_PC_NAME} LINK_LIBRARIES)
  get_target_property(interface ${ZAVU_PC_NAME} INTERFACE_LINK_LIBRARIES)
  foreach(var linked interface)
    if(NOT ${var})
      set(${var} "")
    endif()
  endforeach()
  foreach(item IN LISTS linked)
    if(type STREQUAL "STATIC_LIBRARY" OR item IN_LIST interface)
      zavu_pc_add_dependency("${item}" requires libs cflags)
    else()
      zavu_pc_add_dependency("${item}" requires_private libs_private cflags)
    endif()
  endforeach()
  # Cflags and Libs follow the library's own flags, after a space.
  foreach(var cflags libs)
    list(PREPEND ${var} "")
  endforeach()
  list(JOIN cflags " " ZAVU_PC_CFLAGS)
  list(JOIN libs " " ZAVU_PC_LIBS)
  list(JOIN requires " " ZAVU_PC_REQUIRES)
  list(JOIN requires_private " " ZAVU_PC_REQUIRES_PRIVATE)
  list(JOIN libs_private " " ZAVU_PC_LIBS_PRIVATE)
  get_target_property(ZAVU_PC_LIBRARY ${ZAVU_PC_NAME} OUTPUT_NAME)
  if(NOT ZAVU_PC_LIBRARY)
    set(ZAVU_PC_LIBRARY "${ZAVU_PC_NAME}")
  endif()
  set(ZAVU_PC_DESCRIPTION "${ZAVU_PC_DESCRIPTION_${ZAVU_PC_NAME}}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/zavu.pc.in"
                 "${PROJECT_BINARY_DIR}/pkgconfig/${ZAVU_PC_NAME}.pc.in" @ONLY)
endfunction()

foreach(target IN LISTS ZAVU_INSTALL_TARGETS)
  zavu_pc_configure(${target})
endforeach()

install(CODE "
  set(ZAVU_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(name ${ZAVU_INSTALL_TARGETS})
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/\${name}.pc.in\"
                   \"${PROJECT_BINARY_DIR}/pkgconfig/\${name}.pc\" @ONLY)
  endforeach()
")
list(TRANSFORM ZAVU_INSTALL_TARGETS PREPEND "${PROJECT_BINARY_DIR}/pkgconfig/"
     OUTPUT_VARIABLE _zavu_pc_files)
list(TRANSFORM _zavu_pc_files APPEND ".pc")
install(FILES ${_zavu_pc_files} DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
unset(_zavu_pc_files)
