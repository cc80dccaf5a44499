# libdatachannel (with libjuice, usrsctp and plog), which Debian does not
# package. It is built once, at configure time, into a cache folder outside
# the build tree and reused from there by every later configure, so a clean
# build tree costs a find_package and nothing more.
#
# The source is the release tarball from FARLOOK_DEPS_MIRROR (a folder of
# upstream releases) when it holds it, checked against its SHA-256, or else a
# clone of the upstream tag, checked against the tag's commit.
#
# With FARLOOK_SYSTEM_LIBDATACHANNEL the package is taken as found on
# CMAKE_PREFIX_PATH instead (vcpkg, or a cross-built prefix).
#
# It is built with media (video tracks, SRTP by the system's libsrtp2).
#
# Sets the imported target LibDataChannel::LibDataChannel.

option(FARLOOK_SYSTEM_LIBDATACHANNEL "Use an installed libdatachannel package instead of building one" OFF)
if(FARLOOK_SYSTEM_LIBDATACHANNEL)
  find_package(Threads REQUIRED)
  find_package(OpenSSL REQUIRED)
  # A static build with media names libSRTP's target without finding it.
  find_package(libSRTP CONFIG QUIET)
  find_package(LibDataChannel REQUIRED CONFIG)
  if(WIN32)
    set_property(TARGET LibDataChannel::LibDataChannel APPEND PROPERTY
                 INTERFACE_LINK_LIBRARIES crypt32 ws2_32 bcrypt iphlpapi)
  endif()
  return()
endif()

set(FARLOOK_LDC_VERSION 0.24.5)
set(FARLOOK_LDC_SHA256 db471c8081485ae7659f932cb2d9346f1ba2a2ac2c469f8a9bd9ec255f480a30)
set(FARLOOK_LDC_COMMIT 443f6934)
set(FARLOOK_LDC_GIT https://github.com/paullouisageneau/libdatachannel.git)
# Applied in this order to the fetched source before it is built. The stack
# sizes both SCTP buffers, and what it gathers of an incoming message, by the
# local maximum message size, which the host announces as 1073741823:
# - send-buffer: usrsctp is handed data only while it holds less than its
#   window plus the SCTP send buffer setting, so that what waits is counted by
#   the channels' buffered amount;
# - receive-bound: a setting of its own (maxIncomingMessageSize) bounds what is
#   kept of one incoming message and the receive buffer; the rest of a larger
#   message is dropped as it arrives;
# - callback-lock: the buffered-amount callback is dropped under the send
#   lock it is called under (a connection closed on one thread while the
#   stack's worker flushes its queue raced on it).
set(FARLOOK_LDC_PATCHES ${CMAKE_CURRENT_LIST_DIR}/libdatachannel-send-buffer.patch
                        ${CMAKE_CURRENT_LIST_DIR}/libdatachannel-receive-bound.patch
                        ${CMAKE_CURRENT_LIST_DIR}/libdatachannel-callback-lock.patch)
set(_farlook_ldc_patch_sha "")
foreach(patch IN LISTS FARLOOK_LDC_PATCHES)
  file(SHA256 "${patch}" sha)
  string(APPEND _farlook_ldc_patch_sha "${sha}")
endforeach()

set(FARLOOK_DEPS_MIRROR "$ENV{FARLOOK_DEPS_MIRROR}" CACHE PATH
    "Folder with upstream release tarballs to build dependencies from (empty: fetch from upstream)")
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_farlook_cache_default "$ENV{XDG_CACHE_HOME}/farlook/deps")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_farlook_cache_default "$ENV{HOME}/.cache/farlook/deps")
else()
  set(_farlook_cache_default "${PROJECT_BINARY_DIR}/_deps")
endif()
set(FARLOOK_DEPS_CACHE "${_farlook_cache_default}" CACHE PATH
    "Folder where built dependencies are kept between builds")

# One prefix per version, build options, compiler and system, so a toolchain
# change never picks up objects of another, nor a media build one without; an
# instrumented build has its own.
set(FARLOOK_LDC_OPTIONS "media;system-srtp")
set(_farlook_ldc_flavour "")
if(FARLOOK_SANITIZE_THREAD)
  set(_farlook_ldc_flavour ";tsan")
endif()
string(SHA256 _farlook_ldc_key
       "${FARLOOK_LDC_VERSION};${FARLOOK_LDC_OPTIONS};${_farlook_ldc_patch_sha}${_farlook_ldc_flavour};${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${CMAKE_SYSTEM_NAME};${CMAKE_SYSTEM_PROCESSOR};${CMAKE_TOOLCHAIN_FILE}")
string(SUBSTRING "${_farlook_ldc_key}" 0 12 _farlook_ldc_key)
set(FARLOOK_LDC_PREFIX "${FARLOOK_DEPS_CACHE}/libdatachannel-${FARLOOK_LDC_VERSION}-${_farlook_ldc_key}")

function(_farlook_build_libdatachannel)
  set(work "${FARLOOK_LDC_PREFIX}.work")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  set(tarball "${FARLOOK_DEPS_MIRROR}/libdatachannel-${FARLOOK_LDC_VERSION}.tar.gz")
  if(NOT FARLOOK_DEPS_MIRROR STREQUAL "" AND EXISTS "${tarball}")
    file(SHA256 "${tarball}" got)
    if(NOT got STREQUAL FARLOOK_LDC_SHA256)
      message(FATAL_ERROR "${tarball}: SHA-256 ${got}, expected ${FARLOOK_LDC_SHA256}")
    endif()
    message(STATUS "libdatachannel ${FARLOOK_LDC_VERSION}: building from ${tarball} (once; about a minute)")
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${work}")
    set(src "${work}/libdatachannel-${FARLOOK_LDC_VERSION}")
  else()
    find_package(Git REQUIRED)
    message(STATUS "libdatachannel ${FARLOOK_LDC_VERSION}: cloning ${FARLOOK_LDC_GIT} (once)")
    set(src "${work}/src")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" clone --quiet --depth 1 --branch v${FARLOOK_LDC_VERSION}
              --recurse-submodules --shallow-submodules "${FARLOOK_LDC_GIT}" "${src}"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cloning libdatachannel failed; give FARLOOK_DEPS_MIRROR a folder "
                          "holding libdatachannel-${FARLOOK_LDC_VERSION}.tar.gz")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${src}" rev-parse HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(FIND "${head}" "${FARLOOK_LDC_COMMIT}" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "libdatachannel v${FARLOOK_LDC_VERSION} is commit ${head}, expected ${FARLOOK_LDC_COMMIT}")
    endif()
  endif()

  find_program(FARLOOK_PATCH_EXECUTABLE patch REQUIRED)
  foreach(patch IN LISTS FARLOOK_LDC_PATCHES)
    execute_process(COMMAND "${FARLOOK_PATCH_EXECUTABLE}" -p1 --batch --forward -i "${patch}"
                    WORKING_DIRECTORY "${src}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "libdatachannel: ${patch} does not apply: ${out}")
    endif()
  endforeach()

  set(args
    -G "${CMAKE_GENERATOR}"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${FARLOOK_LDC_PREFIX}
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DNO_MEDIA=OFF -DUSE_SYSTEM_SRTP=ON -DNO_WEBSOCKET=ON -DNO_EXAMPLES=ON -DNO_TESTS=ON
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
  if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  endif()
  if(FARLOOK_SANITIZE_THREAD)
    # Races between the stack's threads and ours are only seen when both
    # sides are instrumented.
    list(APPEND args "-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
                     "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
                     -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  endif()
  if(OPENSSL_ROOT_DIR)
    list(APPEND args -DOPENSSL_ROOT_DIR=${OPENSSL_ROOT_DIR})
  endif()
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_PHYSICAL_CORES)
  if(NOT cores OR cores LESS 1)
    set(cores 2)
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${src}" -B "${work}/build" ${args}
                  OUTPUT_FILE "${work}/configure.log" ERROR_FILE "${work}/configure.log"
                  RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${work}/build" --target install --parallel ${cores}
                    OUTPUT_FILE "${work}/build.log" ERROR_FILE "${work}/build.log"
                    RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building libdatachannel failed; see ${work}/configure.log and build.log")
  endif()
  file(REMOVE_RECURSE "${work}")
endfunction()

set(_farlook_ldc_config "${FARLOOK_LDC_PREFIX}/lib/cmake/LibDataChannel/LibDataChannelConfig.cmake")
if(NOT EXISTS "${_farlook_ldc_config}")
  _farlook_build_libdatachannel()
endif()

# The installed package does not look for what its static archives need.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
# The prefix of this very configure: a build tree made before a change of
# version, compiler or patch must not keep the package it found then.
unset(LibDataChannel_DIR CACHE)
# Its link interface names libSRTP::srtp2 without defining it.
if(NOT TARGET libSRTP::srtp2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(FARLOOK_SRTP REQUIRED IMPORTED_TARGET libsrtp2)
  add_library(libSRTP::srtp2 INTERFACE IMPORTED)
  set_property(TARGET libSRTP::srtp2 PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::FARLOOK_SRTP)
endif()
find_package(LibDataChannel REQUIRED CONFIG PATHS "${FARLOOK_LDC_PREFIX}" NO_DEFAULT_PATH)
if(WIN32)
  set_property(TARGET LibDataChannel::LibDataChannel APPEND PROPERTY
               INTERFACE_LINK_LIBRARIES crypt32 ws2_32 bcrypt iphlpapi)
endif()
