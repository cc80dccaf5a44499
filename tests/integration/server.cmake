# The process test starts the real farlook-signal.
if(TARGET integration_signal_process_test)
  add_dependencies(integration_signal_process_test farlook-signal)
endif()
