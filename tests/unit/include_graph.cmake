# No include cycle between the folders of src/ or between its headers, and
# every folder's includes declared as its library's DEPS.
add_test(NAME unit_include_graph COMMAND ${FARLOOK_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check-includes)
set_tests_properties(unit_include_graph PROPERTIES LABELS unit TIMEOUT 60)
