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
