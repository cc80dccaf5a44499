# The controller page's modules, under Node's own test runner.
find_program(FARLOOK_NODE node)
if(FARLOOK_NODE)
  add_test(NAME unit_web_modules
           COMMAND ${FARLOOK_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/unit/web_modules_test.mjs)
  set_tests_properties(unit_web_modules PROPERTIES LABELS unit TIMEOUT 60)
endif()
