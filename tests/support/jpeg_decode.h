// Decoding JPEG files in tests with libjpeg, to look at what an encoder made.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include <jpeglib.h>

namespace farlook::testsupport {

struct Decoded {
  bool Ok = false;  // decoded to the end (see decodeJpegWithoutWarnings)
  int Width = 0, Height = 0, Components = 0;
  long Warnings = 0;         // libjpeg's warnings while decoding
  std::vector<uint8_t> RGB;  // Width * Height pixels of R, G, B
};

namespace detail {
struct DecodeError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
}  // namespace detail

// The file decoded to RGB; Ok is false when libjpeg gave up on it.
inline Decoded decodeJpeg(std::span<const uint8_t> bytes) {
  Decoded out;
  jpeg_decompress_struct d{};
  detail::DecodeError err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<detail::DecodeError*>(c->err)->jump, 1); };
  err.pub.output_message = [](j_common_ptr) {};
  std::vector<uint8_t>& rgb = out.RGB;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    out.Ok = false;
    return out;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.Width = static_cast<int>(d.output_width);
  out.Height = static_cast<int>(d.output_height);
  out.Components = d.num_components;
  rgb.resize(size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = rgb.data() + size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  out.Warnings = err.pub.num_warnings;
  jpeg_destroy_decompress(&d);
  out.Ok = true;
  return out;
}

// As decodeJpeg, but Ok only when libjpeg also had nothing to warn about.
inline Decoded decodeJpegWithoutWarnings(std::span<const uint8_t> bytes) {
  Decoded out = decodeJpeg(bytes);
  out.Ok = out.Ok && out.Warnings == 0;
  return out;
}

}  // namespace farlook::testsupport
