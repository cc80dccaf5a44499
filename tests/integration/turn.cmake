# A relayed session between two network namespaces that reach only coturn's:
# the script builds the namespaces itself (root or a user namespace).
add_test(NAME integration_turn_relay
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/integration/turn_relay_test.py
                 $<TARGET_FILE:farlook-signal> $<TARGET_FILE:farlook-host> ${PROJECT_SOURCE_DIR})
set_tests_properties(integration_turn_relay PROPERTIES
  LABELS "integration;webrtc" TIMEOUT 180 SKIP_RETURN_CODE 77)
