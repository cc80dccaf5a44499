# The scrolling scene the whole-host benchmarks show on Xvfb (not a Google
# Benchmark program: node scripts in bench/ start it).
if(NOT WIN32)
  add_executable(x_scroll ${CMAKE_CURRENT_SOURCE_DIR}/x_scroll.cpp)
  target_link_libraries(x_scroll PRIVATE farlook_hostlib farlook_common farlook_platform farlook_vpx
                        PkgConfig::X11LIBS farlook_warnings)
  target_compile_definitions(x_scroll PRIVATE FARLOOK_FIXTURE_DIR="${FARLOOK_FIXTURE_DIR}")
  target_include_directories(x_scroll PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
