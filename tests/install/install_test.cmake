# Installs the build tree into a fresh temporary prefix, then builds and runs
# the outside consumer in consumer/ against it: once through
# find_package(zavu CONFIG) and once through pkg-config. Each consumer program
# links one library and checks results computed through it, so a header left
# out, a wrong include path or a missing link dependency fails here, as does an
# installed package file that points back into the source or build tree.
#
# cmake -DSOURCE_DIR=<source tree> -DBUILD_DIR=<build tree> -DLIBDIR=<libdir>
#       -DBINDIR=<bindir> -DVERSION=<version> -DCXX=<compiler> -DGENERATOR=<generator>
#       -DMAKE_PROGRAM=<make program> -P install_test.cmake
# On success the temporary prefix is removed; on failure it is kept and named.
cmake_minimum_required(VERSION 3.25)

set(consumer_dir "${CMAKE_CURRENT_LIST_DIR}/consumer")
execute_process(COMMAND mktemp -d -t zavu-install-test.XXXXXX OUTPUT_VARIABLE work
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(prefix "${work}/prefix")
if(IS_ABSOLUTE "${LIBDIR}")
  message(FATAL_ERROR "an absolute CMAKE_INSTALL_LIBDIR (${LIBDIR}) cannot go into a test prefix")
endif()
set(libdir "${prefix}/${LIBDIR}")

# run(<command>...) runs a command and stops the test with its output when it fails.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGV " " command)
    message(FATAL_ERROR "failed (${status}): ${command}\n${output}\n(kept: ${work})")
  endif()
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# The installed tool runs from the prefix as it is (a shared build finds its
# libraries there by its run path).
execute_process(COMMAND "${prefix}/${BINDIR}/zavu" --version
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "zavu ${VERSION}\n")
  message(FATAL_ERROR "installed ${BINDIR}/zavu --version: status ${status}, output '${output}' "
                      "(kept: ${work})")
endif()
# The installed tool starts the daemon's program installed beside it, which
# (here without a repository) says what is missing.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "ZAVU_PATH=${work}/no-repository"
                        "${prefix}/${BINDIR}/zavu" daemon
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 1 OR NOT output STREQUAL
   "zavu: daemon: no zavu repository at ${work}/no-repository: run 'zavu init'\n")
  message(FATAL_ERROR "installed ${BINDIR}/zavu daemon: status ${status}, output '${output}' "
                      "(kept: ${work})")
endif()

file(GLOB package_files "${libdir}/cmake/zavu/*" "${libdir}/pkgconfig/*")
foreach(file IN LISTS package_files)
  file(READ "${file}" text)
  foreach(tree IN ITEMS "${SOURCE_DIR}" "${BUILD_DIR}")
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names ${tree}, which an installed package must not need")
    endif()
  endforeach()
endforeach()

# The JSON library is built into the node library, never part of its
# interface: no installed header or package file may ask for it.
file(GLOB_RECURSE installed_headers "${prefix}/include/*.h")
if(NOT installed_headers)
  message(FATAL_ERROR "no header installed under ${prefix}/include (kept: ${work})")
endif()
foreach(file IN LISTS installed_headers package_files)
  file(READ "${file}" text)
  string(FIND "${text}" "nlohmann" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${file} names nlohmann-json, which the library's users must not need")
  endif()
endforeach()

# Through the CMake package.
run("${CMAKE_COMMAND}" -S "${consumer_dir}" -B "${work}/cmake" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX}"
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DZAVU_EXPECTED_DIR=${libdir}/cmake/zavu"
    "-DZAVU_EXPECTED_VERSION=${VERSION}")
run("${CMAKE_COMMAND}" --build "${work}/cmake")
foreach(program IN ITEMS mh_consumer crypto_consumer hashing_consumer node_consumer
                         gateway_consumer blockstore_consumer filegraph_consumer
                         gateway_filegraph_consumer net_consumer discovery_consumer
                         exchange_consumer)
  run("${work}/cmake/${program}")
endforeach()

# Through pkg-config, which sees only the prefix under test and the directory
# of the system's libcrypto.pc, which the hashing library requires.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
execute_process(COMMAND "${PKG_CONFIG}" --variable=pcfiledir libcrypto OUTPUT_VARIABLE libcrypto_pc_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig:${libcrypto_pc_dir}")
unset(ENV{PKG_CONFIG_PATH})
file(MAKE_DIRECTORY "${work}/pkg-config")
foreach(package_program IN ITEMS "mh:mh_consumer" "kestro_crypto:crypto_consumer"
                                 "kestro_hashing:hashing_consumer" "zavu:node_consumer"
                                 "zavu_gateway:gateway_consumer"
                                 "zavu_blockstore:blockstore_consumer"
                                 "zavu_filegraph:filegraph_consumer"
                                 "zavu_gateway_filegraph:gateway_filegraph_consumer"
                                 "zavu_net:net_consumer" "zavu_api:api_consumer"
                                 "zavu_discovery:discovery_consumer"
                                 "zavu_exchange:exchange_consumer")
  string(REPLACE ":" ";" package_program "${package_program}")
  list(GET package_program 0 package)
  list(GET package_program 1 program)
  run("${PKG_CONFIG}" --validate "${package}")
  execute_process(COMMAND "${PKG_CONFIG}" --modversion "${package}" OUTPUT_VARIABLE found_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT found_version STREQUAL VERSION)
    message(FATAL_ERROR "${package}.pc gives version '${found_version}', expected ${VERSION}")
  endif()
  # As a dynamic consumer links, and as a static one does (--static adds every
  # private dependency, down the whole chain of Requires.private): both must
  # link with only what the build itself needed installed.
  foreach(mode IN ITEMS "" --static)
    execute_process(COMMAND "${PKG_CONFIG}" ${mode} --cflags --libs "${package}"
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run("${CXX}" -std=c++20 -Wall -Wextra -Werror -o "${work}/pkg-config/${program}${mode}"
        "${consumer_dir}/${program}.cpp" ${flags})
    # A shared build's libraries are found in the prefix.
    run("${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}" "${work}/pkg-config/${program}${mode}")
  endforeach()
endforeach()

file(REMOVE_RECURSE "${work}")
