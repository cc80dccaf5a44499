# Back-pressure against real controllers (backpressure_webrtc_test.cpp). The
# program as found runs the slow readers on the plain loopback; the slow
# links run it again, once per controller, in a namespace of their own whose
# loopback throttled.sh throttles below the stream's rate. Each test streams
# for half a minute; like the other real-peer tests they keep off each
# other's CPU.
set(_bp_exe $<TARGET_FILE:integration_backpressure_webrtc_test>)
set(_bp_throttled ${CMAKE_CURRENT_SOURCE_DIR}/integration/throttled.sh)
add_test(NAME integration_backpressure_webrtc_test_chromium
         COMMAND ${_bp_throttled} 10mbit ${_bp_exe} --gtest_filter=*SlowLink*chromium*)
add_test(NAME integration_backpressure_webrtc_test_aiortc
         COMMAND ${_bp_throttled} 8mbit ${_bp_exe} --gtest_filter=*SlowLink*aiortc*)
set_tests_properties(integration_backpressure_webrtc_test
                     integration_backpressure_webrtc_test_chromium
                     integration_backpressure_webrtc_test_aiortc PROPERTIES
  LABELS "integration;webrtc"
  TIMEOUT 300
  RESOURCE_LOCK chromium
  REQUIRED_FILES "${CMAKE_CURRENT_SOURCE_DIR}/integration/aiortc_controller.py;${CMAKE_CURRENT_SOURCE_DIR}/integration/chromium_controller.mjs")
# The throttled runs judge the frames' age to a twentieth of a second against
# the wall clock: alone, so that a loaded machine does not age them instead.
set_tests_properties(integration_backpressure_webrtc_test_chromium
                     integration_backpressure_webrtc_test_aiortc PROPERTIES RUN_SERIAL TRUE)
