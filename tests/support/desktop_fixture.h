#pragma once
// The busy 1920x1080 desktop picture of tests/fixtures, as an RGBA image;
// empty when the file is missing. Needs FARLOOK_FIXTURE_DIR (the build
// writes the raw pixels there).
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace farlook::testsupport {

// The top-left w x h of the fixture (w, h at most 1920, 1080).
inline platform::RGBAImage fixtureDesktop(int64_t w = 1920, int64_t h = 1080) {
  std::ifstream in(std::string(FARLOOK_FIXTURE_DIR) + "/desktop-1920x1080.rgba", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != 1920u * 1080u * 4u || w > 1920 || h > 1080) return {};
  platform::RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Stride = w * 4;
  img.Order = platform::PixelOrder::RGBA;
  img.Pixels.resize(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y) {
    std::copy_n(bytes.data() + y * 7680, w * 4, img.Pixels.data() + y * img.Stride);
  }
  return img;
}

}  // namespace farlook::testsupport
