# The page's file sending under Node's test runner.
find_program(FARLOOK_NODE node)
if(FARLOOK_NODE)
  add_test(NAME unit_web_files
           COMMAND ${FARLOOK_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/unit/web_files_test.mjs)
  set_tests_properties(unit_web_files PROPERTIES LABELS unit TIMEOUT 60)
endif()
