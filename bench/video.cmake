# The video benchmark decodes what the encoders made with libvpx's decoder.
if(TARGET video_bench)
  target_link_libraries(video_bench PRIVATE farlook_vpx)
endif()
