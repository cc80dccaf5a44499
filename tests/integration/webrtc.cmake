# Controller sessions against real peers: the C++ test program starts the
# controllers itself, aiortc_controller.py with Debian's /usr/bin/python3
# (python3-aiortc) and chromium_controller.mjs with node and playwright-core
# (node_modules, from the committed lock) driving /usr/bin/chromium.
# It must run inside a network namespace with only loopback up, as
# scripts/test runs ctest. Chromium is heavy: keep it off other tests' CPU.
set(_webrtc_controllers
    ${CMAKE_CURRENT_SOURCE_DIR}/integration/aiortc_controller.py
    ${CMAKE_CURRENT_SOURCE_DIR}/integration/chromium_controller.mjs)
# Its thousand-session churn waits for each batch to open and end within a
# bound, which other tests' browsers and shaped links can outlast.
set_tests_properties(integration_sessions_webrtc_test PROPERTIES
  LABELS "integration;webrtc"
  TIMEOUT 300
  RUN_SERIAL TRUE
  REQUIRED_FILES "${_webrtc_controllers}")
# It judges one controller's frame rate while another is stalled, which only
# means something when the other tests' browsers are not taking the CPU.
set_tests_properties(integration_frames_webrtc_test PROPERTIES
  LABELS "integration;webrtc"
  RUN_SERIAL TRUE
  REQUIRED_FILES "${_webrtc_controllers}")
if(FARLOOK_SANITIZE_THREAD)
  # Races inside the libraries that are not instrumented (or not ours to
  # mend) are suppressed there only; see the file.
  set_property(TEST integration_sessions_webrtc_test integration_frames_webrtc_test
                    integration_backpressure_webrtc_test integration_backpressure_webrtc_test_chromium
                    integration_backpressure_webrtc_test_aiortc
               APPEND PROPERTY ENVIRONMENT
               "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/integration/webrtc_tsan.supp second_deadlock_stack=1")
endif()
if(FARLOOK_SANITIZE)
  # GLib keeps one buffer from its library constructor; see the file. The
  # suppression needs whole stacks, which the fast unwinder does not give
  # through GLib.
  set_property(TEST integration_sessions_webrtc_test APPEND PROPERTY ENVIRONMENT
               "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/integration/webrtc_lsan.supp"
               "ASAN_OPTIONS=fast_unwind_on_malloc=0")
endif()
