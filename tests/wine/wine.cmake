# Wine tests. Every tests/wine/*_test.cpp is a Windows program: it is built
# with MinGW-w64 together with the Windows layer (tests/wine/mingw, an
# ExternalProject using cmake/mingw-w64.cmake) and run under Wine on a private
# Xvfb. The Wine prefix is made once per run by the fixture wine_prefix; the
# programs share it one at a time and report failure through their exit code.
option(FARLOOK_WINE_TESTS "Build and run the Windows layer under Wine" ON)
if(NOT FARLOOK_WINE_TESTS)
  return()
endif()
find_program(FARLOOK_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(FARLOOK_WINE_PROGRAM wine)
if(NOT FARLOOK_MINGW_CXX OR NOT FARLOOK_WINE_PROGRAM)
  message(FATAL_ERROR "The Wine tests need MinGW-w64 and Wine (scripts/setup installs them), "
                      "or configure with -DFARLOOK_WINE_TESTS=OFF")
endif()

include(ExternalProject)
set(_wine_dir ${CMAKE_CURRENT_SOURCE_DIR}/wine)
set(_wine_bin ${PROJECT_BINARY_DIR}/wine)
file(GLOB _wine_tests CONFIGURE_DEPENDS ${_wine_dir}/*_test.cpp)
set(_wine_exes)
foreach(_src ${_wine_tests})
  get_filename_component(_stem ${_src} NAME_WE)
  list(APPEND _wine_exes ${_wine_bin}/${_stem}.exe)
endforeach()
list(APPEND _wine_exes ${_wine_bin}/win_target.exe ${_wine_bin}/trust_root.exe ${_wine_bin}/press_notice.exe ${_wine_bin}/send_file.exe
     ${_wine_bin}/planted_module.dll)

set(_wine_args
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DFARLOOK_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DFARLOOK_WERROR=${FARLOOK_WERROR})
if(CCACHE_PROGRAM)
  list(APPEND _wine_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
ExternalProject_Add(farlook_wine_programs
  SOURCE_DIR ${_wine_dir}/mingw
  BINARY_DIR ${_wine_bin}
  CMAKE_ARGS ${_wine_args}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_wine_exes})

set(_wine_prefix_file ${PROJECT_BINARY_DIR}/wine-prefix.path)
add_test(NAME wine_prefix
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${_wine_dir}/prefix.sh ${_wine_prefix_file})
set_tests_properties(wine_prefix PROPERTIES LABELS wine TIMEOUT 400
                     FIXTURES_SETUP wine_prefix RESOURCE_LOCK wine_prefix)
add_test(NAME wine_prefix_cleanup COMMAND ${_wine_dir}/cleanup.sh ${_wine_prefix_file})
set_tests_properties(wine_prefix_cleanup PROPERTIES LABELS wine TIMEOUT 60
                     FIXTURES_CLEANUP wine_prefix RESOURCE_LOCK wine_prefix)

foreach(_src ${_wine_tests})
  get_filename_component(_stem ${_src} NAME_WE)
  add_test(NAME wine_${_stem}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${_wine_dir}/run.sh ${_wine_prefix_file}
                   ${_wine_bin}/${_stem}.exe)
  # One program at a time: they share the prefix and its wineserver.
  set_tests_properties(wine_${_stem} PROPERTIES LABELS wine TIMEOUT 180
                       FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)
endforeach()

# A screen size other than the default, so that screenSize is seen to follow
# the X server.
if(TEST wine_capture_test)
  set_tests_properties(wine_capture_test PROPERTIES ENVIRONMENT FARLOOK_XVFB_SCREEN=1600x900x24)
endif()

# farlook-host.exe itself, built as scripts/build-windows builds it (the
# libraries come from its cache), into a folder of this build tree; with few
# jobs, as it runs beside the rest of this build.
set(_host_dir ${PROJECT_BINARY_DIR}/windows-host)
set(_host_exe ${_host_dir}/src/farlook-host.exe)
add_custom_target(farlook_host_exe ALL
  COMMAND ${CMAKE_COMMAND} -E env FARLOOK_SKIP_SETUP=1 FARLOOK_JOBS=3
          ${PROJECT_SOURCE_DIR}/scripts/build-windows --build-dir ${_host_dir}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  BYPRODUCTS ${_host_exe}
  USES_TERMINAL
  COMMENT "Cross-building farlook-host.exe")

add_test(NAME wine_host_imports COMMAND ${_wine_dir}/imports.sh ${_host_exe})
set_tests_properties(wine_host_imports PROPERTIES LABELS wine TIMEOUT 60)

# The Windows host end to end: farlook-host.exe and a Windows test window under
# Wine, farlook-signal, and Chromium on the controller page.
find_program(FARLOOK_NODE node)
if(FARLOOK_NODE)
  add_test(NAME wine_host_e2e
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE} ${_wine_dir}/e2e/host_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal> --host ${_host_exe}
                   --target ${_wine_bin}/win_target.exe --notice ${_wine_bin}/press_notice.exe
                   --prefix-file ${_wine_prefix_file})
  set_tests_properties(wine_host_e2e PROPERTIES LABELS wine TIMEOUT 300
                       ENVIRONMENT FARLOOK_XVFB_SCREEN=1280x720x24
                       FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)
endif()

# wss from the Windows host, with its TLS roots from the Windows store.
add_test(NAME wine_host_wss
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${_wine_dir}/e2e/host_wss.sh ${_wine_prefix_file}
                 $<TARGET_FILE:farlook-signal> ${_host_exe} ${_wine_bin}/trust_root.exe)
set_tests_properties(wine_host_wss PROPERTIES LABELS wine TIMEOUT 240
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The OpenSSL inside farlook-host.exe reads no configuration, module or trust
# file from the folder it was built to use: planted there, none is taken.
add_test(NAME wine_host_openssl_files
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${_wine_dir}/e2e/host_openssl_files.sh ${_wine_prefix_file}
                 $<TARGET_FILE:farlook-signal> ${_host_exe} ${_wine_bin}/planted_module.dll)
set_tests_properties(wine_host_openssl_files PROPERTIES LABELS wine TIMEOUT 240
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)
