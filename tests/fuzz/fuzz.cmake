# libFuzzer targets, built with clang straight from the sources they need (the
# rest of the tree may use another compiler), and a CTest test per target
# that fuzzes for a bounded time. Label: fuzz.
if(NOT FARLOOK_FUZZ)
  return()
endif()
find_program(FARLOOK_CLANGXX NAMES clang++-14 clang++)
if(NOT FARLOOK_CLANGXX)
  message(WARNING "FARLOOK_FUZZ is on but clang++ was not found; no fuzz targets")
  return()
endif()

set(_fz_src ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(_fz_bin ${PROJECT_BINARY_DIR}/tests/fuzz)
set(FARLOOK_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz test runs")
set(_fz_flags -std=c++20 -O1 -g -fno-omit-frame-pointer
    -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -DBOOST_ALL_NO_LIB -DBOOST_ASIO_NO_DEPRECATED -I${PROJECT_SOURCE_DIR}/src)
set(_fz_launcher)
if(CCACHE_PROGRAM)
  set(_fz_launcher ${CCACHE_PROGRAM})
endif()

# One object per source, shared by the targets that need it.
function(_farlook_fuzz_object src out_var)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${src})
  string(REPLACE "/" "_" _name ${_rel})
  set(_obj ${_fz_bin}/obj/${_name}.o)
  get_property(_done GLOBAL PROPERTY _farlook_fuzz_obj_${_name})
  if(NOT _done)
    set_property(GLOBAL PROPERTY _farlook_fuzz_obj_${_name} TRUE)
    add_custom_command(
      OUTPUT ${_obj}
      COMMAND ${_fz_launcher} ${FARLOOK_CLANGXX} ${_fz_flags} -fsanitize=fuzzer-no-link
              -MD -MF ${_obj}.d -c ${src} -o ${_obj}
      DEPENDS ${src}
      DEPFILE ${_obj}.d
      COMMENT "fuzz object ${_rel}"
      VERBATIM)
  endif()
  set(${out_var} ${_obj} PARENT_SCOPE)
endfunction()

file(GLOB _fz_common CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/common/*/*.cpp)

# farlook_fuzzer(<name> SOURCES <harness and sources> [DICT <file>] [ARGS <libFuzzer flags>])
function(farlook_fuzzer name)
  cmake_parse_arguments(F "" "DICT" "SOURCES;ARGS" ${ARGN})
  set(_objs)
  foreach(_s ${F_SOURCES} ${_fz_common})
    _farlook_fuzz_object(${_s} _o)
    list(APPEND _objs ${_o})
  endforeach()
  set(_exe ${_fz_bin}/${name})
  add_custom_command(
    OUTPUT ${_exe}
    COMMAND ${FARLOOK_CLANGXX} -fsanitize=fuzzer,address,undefined ${_objs} -o ${_exe}
            -lboost_json -lboost_url -lssl -lcrypto -lpthread
    DEPENDS ${_objs}
    COMMENT "fuzz target ${name}"
    VERBATIM)
  add_custom_target(fuzz_${name} ALL DEPENDS ${_exe})
  set(_corpus ${_fz_bin}/corpus/${name})
  file(MAKE_DIRECTORY ${_corpus} ${_fz_bin}/artifacts)
  set(_dict)
  if(F_DICT)
    set(_dict -dict=${F_DICT})
  endif()
  # New inputs go to the build folder's corpus; the seeds stay read-only.
  add_test(NAME fuzz_${name}
           COMMAND ${_exe} -max_total_time=${FARLOOK_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 ${F_ARGS}
                   -artifact_prefix=${_fz_bin}/artifacts/${name}- ${_dict} ${_corpus} ${_fz_src}/seeds/${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

farlook_fuzzer(signal_msg SOURCES ${_fz_src}/signal_msg_fuzz.cpp DICT ${_fz_src}/json.dict)
farlook_fuzzer(query SOURCES ${_fz_src}/query_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/host/signaling/signaling_url.cpp)
if(EXISTS ${PROJECT_SOURCE_DIR}/src/host/app/identity.cpp)
  farlook_fuzzer(config SOURCES ${_fz_src}/config_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/host/app/identity.cpp
                 DICT ${_fz_src}/json.dict)
endif()
# The host's dispatch into the real session handlers and input injection,
# with a fake stack and desktop. The handlers log a line per session; the
# target's own standard error is closed (libFuzzer keeps its reports).
if(EXISTS ${PROJECT_SOURCE_DIR}/src/host/signaling/dispatch.cpp)
  farlook_fuzzer(dispatch SOURCES ${_fz_src}/dispatch_fuzz.cpp
                 ${PROJECT_SOURCE_DIR}/src/host/signaling/dispatch.cpp ${PROJECT_SOURCE_DIR}/src/host/controllers/sessions.cpp
                 ${PROJECT_SOURCE_DIR}/src/host/input/input.cpp ${PROJECT_SOURCE_DIR}/src/host/input/input_queue.cpp
                 ${PROJECT_SOURCE_DIR}/src/host/input/keymap.cpp ${PROJECT_SOURCE_DIR}/src/host/sessions/session_state.cpp
                 ${PROJECT_SOURCE_DIR}/src/host/desktop/clipboard_bridge.cpp ${PROJECT_SOURCE_DIR}/src/host/desktop/file_transfer.cpp
                 ${PROJECT_SOURCE_DIR}/src/host/frames/video_road.cpp
                 ${PROJECT_SOURCE_DIR}/src/host/codec/rate_control.cpp
                 ${PROJECT_SOURCE_DIR}/src/host/desktop/monitors.cpp
                 DICT ${_fz_src}/json.dict ARGS -close_fd_mask=2)
endif()
