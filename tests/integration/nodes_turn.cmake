# A relayed session between two network namespaces that reach only coturn's:
# the script builds the namespaces itself (root or a user namespace).
add_test(NAME integration_turn_relay
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/integration/turn_relay_test.py
                 $<TARGET_FILE:farlook-signal> $<TARGET_FILE:farlook-host> ${PROJECT_SOURCE_DIR})
set_tests_properties(integration_turn_relay PROPERTIES
  LABELS "integration;webrtc" TIMEOUT 180 SKIP_RETURN_CODE 77)

# Two signaling nodes and a redis-server of the test's own on loopback, then a
# real host on a private Xvfb behind one node and aiortc behind the other.
add_test(NAME integration_signal_nodes
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/integration/signal_nodes_test.py
                 $<TARGET_FILE:farlook-signal> $<TARGET_FILE:farlook-host> ${PROJECT_SOURCE_DIR})
set_tests_properties(integration_signal_nodes PROPERTIES
  LABELS "integration;webrtc" TIMEOUT 150 SKIP_RETURN_CODE 77)
