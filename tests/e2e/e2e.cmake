# The end-to-end test: Xvfb with a test window, farlook-signal, farlook-host and
# headless Chromium (Debian's, driven by playwright-core) on the controller page.
add_executable(e2e_x_target ${CMAKE_CURRENT_SOURCE_DIR}/e2e/x_target.cpp)
target_link_libraries(e2e_x_target PRIVATE PkgConfig::X11LIBS farlook_warnings)
add_executable(e2e_x_scroll ${CMAKE_CURRENT_SOURCE_DIR}/e2e/x_scroll.cpp)
target_link_libraries(e2e_x_scroll PRIVATE PkgConfig::X11LIBS farlook_warnings)
add_executable(e2e_x_press ${CMAKE_CURRENT_SOURCE_DIR}/e2e/x_press.cpp)
target_link_libraries(e2e_x_press PRIVATE PkgConfig::X11LIBS farlook_warnings)

find_program(FARLOOK_NODE node)
if(FARLOOK_NODE)
  add_test(NAME e2e_controller
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/controller_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --xtarget $<TARGET_FILE:e2e_x_target>)
  set_tests_properties(e2e_controller PROPERTIES
                       LABELS e2e TIMEOUT 300
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24")
  # The person at the desktop: End all sessions, the switches, the prompt.
  add_test(NAME e2e_desktop_person
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/desktop_person_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --xtarget $<TARGET_FILE:e2e_x_target>
                   --xpress $<TARGET_FILE:e2e_x_press>)
  set_tests_properties(e2e_desktop_person PROPERTIES
                       LABELS e2e TIMEOUT 240
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24")
endif()

# The picture as video beside a plain controller, refused, and under loss.
# aiortc comes from Debian's packages, so the system's Python runs it.
find_program(FARLOOK_NFT nft PATHS /usr/sbin /sbin)
if(FARLOOK_NODE AND FARLOOK_NFT)
  add_test(NAME e2e_video
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/video_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --xtarget $<TARGET_FILE:e2e_x_target>
                   --plain ${CMAKE_CURRENT_SOURCE_DIR}/e2e/plain_controller.py
                   --python /usr/bin/python3)
  set_tests_properties(e2e_video PROPERTIES
                       LABELS e2e TIMEOUT 180
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24")
endif()

# Two RandR monitors, each its own colour: the picture and the clicks follow
# the monitor each controller chose (aiortc, the page with JPEG and video),
# while a plain controller keeps the primary.
if(FARLOOK_NODE)
  add_test(NAME e2e_monitors
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${FARLOOK_NODE}
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/monitors_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --xtarget $<TARGET_FILE:e2e_x_target>
                   --plain ${CMAKE_CURRENT_SOURCE_DIR}/e2e/plain_controller.py
                   --monitor ${CMAKE_CURRENT_SOURCE_DIR}/e2e/monitor_controller.py
                   --python /usr/bin/python3)
  set_tests_properties(e2e_monitors PROPERTIES
                       LABELS e2e TIMEOUT 180
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24")
endif()

# The video behind a shaped link (tbf for the rate, vde2's wirefilter for the
# delay) between a namespace of the host's and the test's own; root only
# (skipped otherwise), about two and a half minutes. Its X clients are in
# namespaces of their own, so its display is taken from 600 up (with-xvfb).
find_program(FARLOOK_WIREFILTER wirefilter)
if(FARLOOK_NODE AND FARLOOK_WIREFILTER)
  add_test(NAME e2e_shaped_link
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${CMAKE_CURRENT_SOURCE_DIR}/e2e/own_netns.sh ${FARLOOK_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/shaped_link_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --scroll $<TARGET_FILE:e2e_x_scroll>)
  # Alone: it judges frame rate and latency through a 1 Mbit/s link against the
  # wall clock, and in a full parallel run its first picture once took over 30 s.
  set_tests_properties(e2e_shaped_link PROPERTIES
                       LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24;FARLOOK_XVFB_FROM=600")
endif()

# Two controllers of one host, one behind 1 Mbit/s and one on a free path, and
# the JPEG road behind 2 Mbit/s (adaptive and not); root only (skipped
# otherwise), about a minute.
if(FARLOOK_NODE AND FARLOOK_WIREFILTER)
  add_test(NAME e2e_shaped_pair
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${CMAKE_CURRENT_SOURCE_DIR}/e2e/own_netns.sh ${FARLOOK_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/shaped_pair_e2e.mjs
                   --signal $<TARGET_FILE:farlook-signal>
                   --host $<TARGET_FILE:farlook-host>
                   --scroll $<TARGET_FILE:e2e_x_scroll>)
  # Alone, as e2e_shaped_link: it judges frame rates against the wall clock.
  set_tests_properties(e2e_shaped_pair PROPERTIES
                       LABELS e2e TIMEOUT 240 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
                       ENVIRONMENT "FARLOOK_XVFB_SCREEN=1280x720x24;FARLOOK_XVFB_FROM=600")
endif()
