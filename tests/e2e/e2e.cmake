# The end-to-end test: Xvfb with a test window, farlook-signal, farlook-host and
# headless Chromium (Debian's, driven by playwright-core) on the controller page.
add_executable(e2e_x_target ${CMAKE_CURRENT_SOURCE_DIR}/e2e/x_target.cpp)
target_link_libraries(e2e_x_target PRIVATE PkgConfig::X11LIBS farlook_warnings)

find_program(FARLOOK_NODE node)
if(FARLOOK_NODE)
  add_test(NAME e2e_controller
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/controller_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --xtarget $<TARGET_FILE:e2e_x_target>)
  set_tests_properties(e2e_controller PROPERTIES
                       LABELS e2e TIMEOUT 300
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24")
endif()
