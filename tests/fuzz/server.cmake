# The signaling hub under libFuzzer (needs the functions of fuzz.cmake).
if(NOT FARLOOK_FUZZ OR NOT COMMAND farlook_fuzzer)
  return()
endif()
farlook_fuzzer(hub SOURCES ${PROJECT_SOURCE_DIR}/tests/fuzz/hub_fuzz.cpp
               ${PROJECT_SOURCE_DIR}/src/signal/hub/hub.cpp ${PROJECT_SOURCE_DIR}/src/signal/hub/attempts.cpp)
