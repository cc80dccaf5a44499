# Files between Chromium on the controller page and farlook-host.exe under Wine,
# both ways
# (after wine.cmake, whose prefix and programs it uses).
find_program(FARLOOK_NODE node)
if(FARLOOK_NODE AND DEFINED _host_exe)
  add_test(NAME wine_host_files
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE} ${_wine_dir}/e2e/files_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal> --host ${_host_exe} --prefix-file ${_wine_prefix_file}
                   --send-file ${_wine_bin}/send_file.exe)
  set_tests_properties(wine_host_files PROPERTIES LABELS wine TIMEOUT 240
                       FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)
endif()
