# Two signaling nodes and a redis-server of the test's own on loopback under
# faults: Redis paused and killed, a node killed, Redis restarted empty.
add_test(NAME integration_signal_redis_faults
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/integration/signal_redis_faults_test.py
                 $<TARGET_FILE:farlook-signal>)
set_tests_properties(integration_signal_redis_faults PROPERTIES
  LABELS integration TIMEOUT 120 SKIP_RETURN_CODE 77)
