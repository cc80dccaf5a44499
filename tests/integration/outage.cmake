# Ten signaling outages with three controllers connected each time: the host
# ends the sessions nobody holds any more and its footprint stays flat.
add_test(NAME integration_outages
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/integration/outage_test.py
                 $<TARGET_FILE:farlook-signal> $<TARGET_FILE:farlook-host> ${PROJECT_SOURCE_DIR})
set_tests_properties(integration_outages PROPERTIES LABELS "integration;webrtc" TIMEOUT 240)
