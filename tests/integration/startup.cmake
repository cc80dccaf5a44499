# The process test starts the real farlook-host.
if(TARGET integration_host_process_test)
  add_dependencies(integration_host_process_test farlook-host)
endif()
