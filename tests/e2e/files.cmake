# Files from Chromium on the controller page to the real host on Xvfb.
find_program(FARLOOK_NODE node)
if(FARLOOK_NODE)
  add_test(NAME e2e_files
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/files_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>)
  set_tests_properties(e2e_files PROPERTIES LABELS e2e TIMEOUT 240)
endif()
# Files from the host to the page, and the notice's part in both ways.
if(FARLOOK_NODE)
  add_test(NAME e2e_files_back
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/files_back_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --xpress $<TARGET_FILE:e2e_x_press>)
  set_tests_properties(e2e_files_back PROPERTIES LABELS e2e TIMEOUT 300
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24")
endif()
