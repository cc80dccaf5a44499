#include "host/codec/jpeg.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <new>
#include <vector>

#include <jpeglib.h>
// after jpeglib.h
#include <jerror.h>

namespace farlook::host {

int clampJpegQuality(int64_t quality) {
  if (quality < 1) return 1;
  if (quality > 100) return 100;
  return static_cast<int>(quality);
}

namespace {

// First storage of the output buffer; a 1280x720 desktop frame at the default
// quality is a few hundred KiB, so it grows a few times at the start.
constexpr size_t kInitialBuffer = 64 * 1024;

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg's default error handler ends the process; this one unwinds to the
// setjmp in the caller, which resets the compressor and reports failure.
[[noreturn]] void errorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Warnings and traces stay quiet: the frame path logs nothing.
void outputMessage(j_common_ptr) {}

struct Destination {
  jpeg_destination_mgr pub;
  platform::PixelBuffer* buffer = nullptr;
  size_t length = 0;
};

void initDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer->data();
  dest->pub.free_in_buffer = dest->buffer->size();
  dest->length = 0;
}

// Called with the whole buffer full: double it and go on after the old end.
boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const size_t used = dest->buffer->size();
  bool grown = true;
  try {
    dest->buffer->resize(used * 2);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) {
    // Outside the catch block: unwinding by longjmp must not cross it.
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  dest->pub.next_output_byte = dest->buffer->data() + used;
  dest->pub.free_in_buffer = dest->buffer->size() - used;
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->length = dest->buffer->size() - dest->pub.free_in_buffer;
}

}  // namespace

struct JpegEncoder::Impl {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  Destination dest{};
  platform::PixelBuffer buffer;
  std::vector<JSAMPROW> rows;
  bool created = false;

  Impl() {
    buffer.resize(kInitialBuffer);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = outputMessage;
    dest.pub.init_destination = initDestination;
    dest.pub.empty_output_buffer = emptyOutputBuffer;
    dest.pub.term_destination = termDestination;
    dest.buffer = &buffer;
    create();
  }

  ~Impl() {
    if (created) jpeg_destroy_compress(&cinfo);
  }

  // No C++ object with a destructor may live in the frames that longjmp
  // skips; these two functions keep only plain values.
  void create() {
    if (setjmp(err.jump) != 0) return;
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    created = true;
  }

  bool compress(JSAMPARRAY rowPointers, JDIMENSION width, JDIMENSION height, J_COLOR_SPACE space, int quality) {
    if (setjmp(err.jump) != 0) {
      // Back to the idle state so the next frame can use the compressor.
      jpeg_abort_compress(&cinfo);
      return false;
    }
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 4;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);  // YCbCr with ids 1-3, 2x2/1x1/1x1, standard tables
    cinfo.write_JFIF_header = FALSE;
    cinfo.write_Adobe_marker = FALSE;
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    cinfo.restart_in_rows = 0;
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      jpeg_write_scanlines(&cinfo, rowPointers + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    }
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {}
JpegEncoder::~JpegEncoder() = default;

bool JpegEncoder::encode(const platform::RGBAImage& image, int64_t quality) {
  Impl& m = *impl_;
  m.dest.length = 0;
  if (!m.created) return false;

  const int64_t width = image.width();
  const int64_t height = image.height();
  if (width <= 0 || height <= 0) return false;
  if (width >= kJpegMaxDimension || height >= kJpegMaxDimension) return false;
  // Every row must lie inside the pixel bytes.
  const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
  if (image.Stride < 0 || static_cast<uint64_t>(image.Stride) < rowBytes) return false;
  const uint64_t size = image.pixelBytes();
  const uint64_t stride = static_cast<uint64_t>(image.Stride);
  if (height > 1 && stride > size) return false;
  if (static_cast<uint64_t>(height - 1) * stride + rowBytes > size) return false;

  // libjpeg reads the rows and never writes them; its API just lacks const.
  auto* base = const_cast<uint8_t*>(image.pixels());
  m.rows.resize(static_cast<size_t>(height));
  for (int64_t y = 0; y < height; ++y) m.rows[static_cast<size_t>(y)] = base + y * image.Stride;

  // The fourth byte is skipped either way, so alpha never reaches the file.
  const J_COLOR_SPACE space = image.Order == platform::PixelOrder::BGRX ? JCS_EXT_BGRX : JCS_EXT_RGBX;
  if (!m.compress(m.rows.data(), static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height), space,
                  clampJpegQuality(quality))) {
    m.dest.length = 0;
    return false;
  }
  return true;
}

std::span<const uint8_t> JpegEncoder::bytes() const { return {impl_->buffer.data(), impl_->dest.length}; }

size_t JpegEncoder::capacity() const { return impl_->buffer.size(); }

}  // namespace farlook::host
