# The options test compares the usage listing with the configured default server.
target_compile_definitions(unit_options_test PRIVATE
  FARLOOK_DEFAULT_SERVER="${FARLOOK_DEFAULT_SERVER}")
