# The video tests decode what the encoders made with libvpx's own decoder.
foreach(_t unit_video_encoder_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE farlook_vpx)
  endif()
endforeach()
