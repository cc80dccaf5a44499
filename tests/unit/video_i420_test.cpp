// The I420 converter against a plain per-pixel BT.601 conversion in floating
// point: both pixel orders, padded rows, odd sizes, and pictures it must refuse.
#include "host/codec/i420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/desktop_fixture.h"

namespace {

using farlook::host::convertAreaToI420;
using farlook::host::convertToI420;
using farlook::host::I420Planes;
using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;

struct Planes {
  int W = 0, H = 0, CW = 0, CH = 0;
  std::vector<uint8_t> Y, U, V;
  Planes(int w, int h, uint8_t fill = 0)
      : W(w),
        H(h),
        CW((w + 1) / 2),
        CH((h + 1) / 2),
        Y(static_cast<size_t>(w) * h, fill),
        U(static_cast<size_t>(CW) * CH, fill),
        V(U) {}
  I420Planes view() { return {Y.data(), U.data(), V.data(), W, CW, CW}; }
};

struct RGB {
  double R, G, B;
};

RGB pixelAt(const RGBAImage& img, int64_t x, int64_t y) {
  const uint8_t* p = img.pixels() + y * img.Stride + x * 4;
  if (img.Order == PixelOrder::BGRX) return {double(p[2]), double(p[1]), double(p[0])};
  return {double(p[0]), double(p[1]), double(p[2])};
}

// Studio-range BT.601 straight from its definition; chroma from the mean of
// the pixels of each 2x2 block that lie inside the picture.
Planes reference(const RGBAImage& img, int w, int h) {
  Planes out(w, h);
  auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v)))); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGB p = pixelAt(img, x, y);
      out.Y[size_t(y) * w + x] = clamp(16 + 219 * (0.299 * p.R + 0.587 * p.G + 0.114 * p.B) / 255);
    }
  }
  for (int cy = 0; cy < out.CH; ++cy) {
    for (int cx = 0; cx < out.CW; ++cx) {
      RGB sum{0, 0, 0};
      int n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const int x = 2 * cx + dx, y = 2 * cy + dy;
          if (x >= w || y >= h) continue;
          const RGB p = pixelAt(img, x, y);
          sum = {sum.R + p.R, sum.G + p.G, sum.B + p.B};
          ++n;
        }
      }
      const double r = sum.R / n, g = sum.G / n, b = sum.B / n;
      out.U[size_t(cy) * out.CW + cx] = clamp(128 + 224 * (-0.168736 * r - 0.331264 * g + 0.5 * b) / 255);
      out.V[size_t(cy) * out.CW + cx] = clamp(128 + 224 * (0.5 * r - 0.418688 * g - 0.081312 * b) / 255);
    }
  }
  return out;
}

// The converter's own fixed-point formulas, pixel by pixel: what its vector
// code must give exactly.
Planes fixedPoint(const RGBAImage& img, int w, int h) {
  Planes out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGB p = pixelAt(img, x, y);
      out.Y[size_t(y) * w + x] = uint8_t((66 * int(p.R) + 129 * int(p.G) + 25 * int(p.B) + 128) / 256 + 16);
    }
  }
  for (int cy = 0; cy < out.CH; ++cy) {
    for (int cx = 0; cx < out.CW; ++cx) {
      // A missing right or lower neighbour is the pixel itself.
      int r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const RGB p = pixelAt(img, std::min(2 * cx + dx, w - 1), std::min(2 * cy + dy, h - 1));
          r += int(p.R), g += int(p.G), b += int(p.B);
        }
      }
      out.U[size_t(cy) * out.CW + cx] = uint8_t((-38 * r - 74 * g + 112 * b + 512 + (128 << 10)) >> 10);
      out.V[size_t(cy) * out.CW + cx] = uint8_t((112 * r - 94 * g - 18 * b + 512 + (128 << 10)) >> 10);
    }
  }
  return out;
}

// Largest difference between two planes, and where.
struct Diff {
  int Max = 0;
  size_t At = 0;
};
Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Diff d;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int e = std::abs(int(a[i]) - int(b[i]));
    if (e > d.Max) d = {e, i};
  }
  return d;
}

RGBAImage randomPicture(int w, int h, PixelOrder order, int64_t pad, uint32_t seed) {
  RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Order = order;
  img.Stride = int64_t{w} * 4 + pad;
  img.Pixels.resize(static_cast<size_t>(img.Stride * h));
  std::mt19937 rng(seed);
  for (auto& b : img.Pixels) b = static_cast<uint8_t>(rng());
  return img;
}

struct Case {
  const char* Name;
  int W, H;
  PixelOrder Order;
  int64_t Pad;  // bytes after each row
};

class I420Converter : public ::testing::TestWithParam<Case> {};

// Fixed-point rounding may differ from the exact value by one step; the
// vector code and the plain loop give the fixed-point result exactly.
TEST_P(I420Converter, MatchesThePerPixelReference) {
  const Case c = GetParam();
  const RGBAImage img = randomPicture(c.W, c.H, c.Order, c.Pad, 7u + c.W * 31u + c.H);
  Planes got(c.W, c.H, 0xA5);
  ASSERT_TRUE(convertToI420(img, c.W, c.H, got.view()));
  const Planes want = reference(img, c.W, c.H);
  const Diff y = compare(got.Y, want.Y), u = compare(got.U, want.U), v = compare(got.V, want.V);
  EXPECT_LE(y.Max, 1) << "Y at " << y.At % c.W << "," << y.At / c.W;
  EXPECT_LE(u.Max, 1) << "U at " << u.At % got.CW << "," << u.At / got.CW;
  EXPECT_LE(v.Max, 1) << "V at " << v.At % got.CW << "," << v.At / got.CW;
  const Planes exact = fixedPoint(img, c.W, c.H);
  EXPECT_EQ(compare(got.Y, exact.Y).Max, 0) << "Y at " << compare(got.Y, exact.Y).At;
  EXPECT_EQ(compare(got.U, exact.U).Max, 0) << "U at " << compare(got.U, exact.U).At;
  EXPECT_EQ(compare(got.V, exact.V).Max, 0) << "V at " << compare(got.V, exact.V).At;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, I420Converter,
    ::testing::Values(Case{"one_pixel", 1, 1, PixelOrder::RGBA, 0}, Case{"one_pixel_bgrx", 1, 1, PixelOrder::BGRX, 0},
                      Case{"two_by_two", 2, 2, PixelOrder::RGBA, 0}, Case{"odd_3x5_bgrx", 3, 5, PixelOrder::BGRX, 4},
                      Case{"odd_width", 17, 8, PixelOrder::RGBA, 12}, Case{"odd_height", 16, 9, PixelOrder::BGRX, 0},
                      Case{"wide_odd", 333, 201, PixelOrder::RGBA, 64},
                      Case{"wide_odd_bgrx", 333, 201, PixelOrder::BGRX, 64},
                      Case{"vector_width", 1280, 16, PixelOrder::BGRX, 0}),
    [](const auto& p) { return std::string(p.param.Name); });

// Colours whose values the standard fixes, read in both orders.
TEST(I420ConverterColours, KnownColours) {
  struct Colour {
    uint8_t R, G, B;
    int Y, U, V;
  };
  const Colour colours[] = {{0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {255, 0, 0, 81, 90, 240},
                            {0, 255, 0, 145, 54, 34}, {0, 0, 255, 41, 240, 110},      {128, 128, 128, 126, 128, 128}};
  for (const Colour& c : colours) {
    for (PixelOrder order : {PixelOrder::RGBA, PixelOrder::BGRX}) {
      RGBAImage img;
      img.Bounds = {{0, 0}, {4, 2}};
      img.Order = order;
      img.Stride = 16;
      img.Pixels.resize(32);
      for (size_t i = 0; i < 32; i += 4) {
        img.Pixels[i + 0] = order == PixelOrder::BGRX ? c.B : c.R;
        img.Pixels[i + 1] = c.G;
        img.Pixels[i + 2] = order == PixelOrder::BGRX ? c.R : c.B;
        img.Pixels[i + 3] = 0x7F;
      }
      Planes got(4, 2);
      ASSERT_TRUE(convertToI420(img, 4, 2, got.view()));
      const std::string what = std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) +
                               (order == PixelOrder::BGRX ? " BGRX" : " RGBA");
      EXPECT_NEAR(got.Y[0], c.Y, 1) << what;
      EXPECT_NEAR(got.Y[7], c.Y, 1) << what;
      EXPECT_NEAR(got.U[1], c.U, 1) << what;
      EXPECT_NEAR(got.V[1], c.V, 1) << what;
    }
  }
}

// The real desktop, narrowed to the top-left part, read from a lent buffer.
TEST(I420ConverterColours, FixtureFromALentBuffer) {
  RGBAImage owned = farlook::testsupport::fixtureDesktop(641, 361);
  ASSERT_FALSE(owned.Pixels.empty()) << "fixture missing";
  auto bytes = std::make_shared<std::vector<uint8_t>>(owned.Pixels.begin(), owned.Pixels.end());
  RGBAImage lent;
  lent.Bounds = owned.Bounds;
  lent.Stride = owned.Stride;
  lent.Order = owned.Order;
  lent.Lent = std::shared_ptr<const uint8_t>(bytes, bytes->data());
  lent.LentSize = bytes->size();
  Planes got(641, 361);
  ASSERT_TRUE(convertToI420(lent, 641, 361, got.view()));
  const Planes want = reference(owned, 641, 361);
  EXPECT_LE(compare(got.Y, want.Y).Max, 1);
  EXPECT_LE(compare(got.U, want.U).Max, 1);
  EXPECT_LE(compare(got.V, want.V).Max, 1);
}

// Pictures whose bytes do not cover the asked area leave the planes untouched.
TEST(I420ConverterColours, RefusesPicturesTooSmall) {
  struct Refusal {
    const char* What;
    int W, H;
    int64_t Stride;
    size_t Bytes;
  };
  const Refusal cases[] = {{"stride under a row", 8, 4, 28, 4 * 32},
                           {"bytes short by one", 8, 4, 32, 3 * 32 + 31},
                           {"wider than the picture", 9, 4, 32, 4 * 32},
                           {"negative stride", 8, 4, -32, 4 * 32},
                           {"no area", 0, 4, 32, 4 * 32}};
  for (const Refusal& r : cases) {
    RGBAImage img;
    img.Bounds = {{0, 0}, {8, 4}};
    img.Stride = r.Stride;
    img.Pixels.assign(r.Bytes, 0x20);
    Planes got(9, 4, 0xA5);
    EXPECT_FALSE(convertToI420(img, r.W, r.H, got.view())) << r.What;
    EXPECT_EQ(compare(got.Y, std::vector<uint8_t>(got.Y.size(), 0xA5)).Max, 0) << r.What;
  }
}

// Converting a picture block by block (as the VP8 encoder converts only the
// blocks that changed) leaves exactly the planes of the whole conversion,
// also where a block ends at an odd last column or row; areas it may not
// take leave the planes untouched.
TEST(I420ConverterAreas, BlocksMakeTheWholeConversion) {
  for (PixelOrder order : {PixelOrder::RGBA, PixelOrder::BGRX}) {
    const int w = 333, h = 201;
    const RGBAImage before = randomPicture(w, h, order, 12, 1u);
    const RGBAImage after = randomPicture(w, h, order, 12, 2u);
    Planes got(w, h);
    ASSERT_TRUE(convertToI420(before, w, h, got.view()));
    for (int y = 0; y < h; y += 16) {
      for (int x = 0; x < w; x += 16) {
        ASSERT_TRUE(convertAreaToI420(after, x, y, std::min(16, w - x), std::min(16, h - y), got.view()))
            << x << "," << y;
      }
    }
    Planes want(w, h);
    ASSERT_TRUE(convertToI420(after, w, h, want.view()));
    EXPECT_EQ(compare(got.Y, want.Y).Max, 0) << "Y at " << compare(got.Y, want.Y).At;
    EXPECT_EQ(compare(got.U, want.U).Max, 0) << "U at " << compare(got.U, want.U).At;
    EXPECT_EQ(compare(got.V, want.V).Max, 0) << "V at " << compare(got.V, want.V).At;

    // One area: only its own pixels change.
    Planes one(w, h);
    ASSERT_TRUE(convertToI420(before, w, h, one.view()));
    ASSERT_TRUE(convertAreaToI420(after, 32, 48, 64, 16, one.view()));
    Planes old(w, h);
    ASSERT_TRUE(convertToI420(before, w, h, old.view()));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= 32 && x < 96 && y >= 48 && y < 64;
        const size_t i = static_cast<size_t>(y) * w + x;
        ASSERT_EQ(one.Y[i], inside ? want.Y[i] : old.Y[i]) << x << "," << y;
      }
    }
  }
  struct Refusal {
    const char* What;
    int X, Y, W, H;
  };
  const Refusal cases[] = {{"odd x", 1, 0, 4, 4},
                           {"odd y", 0, 3, 4, 4},
                           {"past the right", 16, 0, 318, 4},
                           {"past the bottom", 0, 192, 16, 10},
                           {"negative x", -2, 0, 4, 4},
                           {"no area", 0, 0, 0, 4}};
  const RGBAImage img = randomPicture(333, 201, PixelOrder::BGRX, 0, 3u);
  for (const Refusal& r : cases) {
    Planes got(333, 201, 0xA5);
    EXPECT_FALSE(convertAreaToI420(img, r.X, r.Y, r.W, r.H, got.view())) << r.What;
    EXPECT_EQ(compare(got.Y, std::vector<uint8_t>(got.Y.size(), 0xA5)).Max, 0) << r.What;
  }
}

}  // namespace
