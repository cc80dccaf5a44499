#include "host/codec/scale.h"
#include "host/codec/scale_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace farlook::host {
namespace {

using platform::PixelOrder;
using platform::RGBAImage;

// Each pixel holds its own coordinates: x in bytes 0-1, y in bytes 2-3 (both
// little-endian), so a sampled pixel tells which source pixel it came from.
std::shared_ptr<RGBAImage> coordinateImage(int64_t w, int64_t h, PixelOrder order = PixelOrder::RGBA) {
  auto img = std::make_shared<RGBAImage>();
  img->Bounds = {{0, 0}, {w, h}};
  img->Stride = w * 4;
  img->Order = order;
  img->Pixels.resize(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = img->Pixels.data() + y * img->Stride + x * 4;
      p[0] = static_cast<uint8_t>(x & 0xFF);
      p[1] = static_cast<uint8_t>(x >> 8);
      p[2] = static_cast<uint8_t>(y & 0xFF);
      p[3] = static_cast<uint8_t>(y >> 8);
    }
  }
  return img;
}

struct Sampled {
  int64_t X;
  int64_t Y;
};

Sampled sourceOf(const RGBAImage& img, int64_t x, int64_t y) {
  const uint8_t* p = img.Pixels.data() + y * img.Stride + x * 4;
  return {p[0] | (p[1] << 8), p[2] | (p[3] << 8)};
}

TEST(ScaleDown, NewHeightFollowsTheDoubleQuotientOrder) {
  struct Case {
    int64_t W, H, MaxWidth, WantHeight;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720},
      {1366, 768, 1280, 719},  // 719.648... truncated
      {1280, 720, 896, 503},   // 503.99999999999994, not 504
      {2000, 2000, 1000, 1000},
  };
  for (const auto& c : cases) {
    auto out = scaleDown(coordinateImage(c.W, c.H), c.MaxWidth);
    SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << " at " << c.MaxWidth);
    EXPECT_EQ(out->Bounds.Min.X, 0);
    EXPECT_EQ(out->Bounds.Min.Y, 0);
    EXPECT_EQ(out->Bounds.Max.X, c.MaxWidth);
    EXPECT_EQ(out->Bounds.Max.Y, c.WantHeight);
    EXPECT_EQ(out->Stride, c.MaxWidth * 4);
    EXPECT_EQ(out->Pixels.size(), static_cast<size_t>(c.MaxWidth * c.WantHeight * 4));
  }
}

TEST(ScaleDown, SamplesTheWorkedColumnsAndRowsOf1920x1080) {
  auto out = scaleDown(coordinateImage(1920, 1080), 1280);
  ASSERT_EQ(out->height(), 720);
  const std::pair<int64_t, int64_t> columns[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {1279, 1918}};
  for (auto [x, sx] : columns) EXPECT_EQ(sourceOf(*out, x, 0).X, sx) << "column " << x;
  const std::pair<int64_t, int64_t> rows[] = {{0, 0}, {1, 1}, {2, 3}, {719, 1078}};
  for (auto [y, sy] : rows) EXPECT_EQ(sourceOf(*out, 0, y).Y, sy) << "row " << y;
}

TEST(ScaleDown, EveryPixelIsTheTruncatingSampleWithAllFourBytes) {
  // A plain per-pixel formula as the reference, on sizes whose ratios are not
  // round, including the 1280x720 case where the vertical factor differs.
  // The ratios take the different copying roads: even ones (3:2, 2:1, 3:1,
  // 4:1), uneven ones just above 1 whose row ends need masks, steps too long
  // for any vector window (5:1) and rows shorter than one window. Every road
  // this processor has is run, not only the one scaleDown picks.
  using testing::ScaleRoad;
  const std::tuple<int64_t, int64_t, int64_t> sizes[] = {{1366, 768, 1280},  {1280, 720, 896},   {37, 23, 5},
                                                         {1920, 1080, 1280}, {2560, 1440, 1280}, {3840, 40, 1280},
                                                         {4000, 8, 1000},    {6400, 6, 1280},    {1290, 10, 1280},
                                                         {17, 9, 9},         {9, 9, 8},          {1000, 3, 433},
                                                         {40, 4, 20},        {31, 5, 17}};
  for (const ScaleRoad road : {ScaleRoad::Scalar, ScaleRoad::AVX2, ScaleRoad::AVX512}) {
    if (!testing::haveScaleRoad(road)) continue;
    for (auto [w, h, maxWidth] : sizes) {
      auto src = coordinateImage(w, h);
      auto out = testing::scaleDownVia(road, src, maxWidth);
      const int64_t nh = out->height();
      ASSERT_GT(nh, 0);
      for (int64_t y = 0; y < nh; ++y) {
        for (int64_t x = 0; x < maxWidth; ++x) {
          const int64_t sx = x * w / maxWidth;
          const int64_t sy = y * h / nh;
          ASSERT_EQ(0, std::memcmp(out->Pixels.data() + y * out->Stride + x * 4,
                                   src->Pixels.data() + sy * src->Stride + sx * 4, 4))
              << "road " << static_cast<int>(road) << ", " << w << "x" << h << " at (" << x << "," << y << ")";
        }
      }
    }
  }
}

TEST(ScaleDown, FittingImagesComeBackAsTheSameObject) {
  auto exact = coordinateImage(1280, 720);
  EXPECT_EQ(scaleDown(exact, 1280).get(), exact.get());
  auto narrower = coordinateImage(800, 600);
  EXPECT_EQ(scaleDown(narrower, 1280).get(), narrower.get());
  auto one = coordinateImage(1, 50);
  for (int64_t m : {int64_t{1}, int64_t{2}, int64_t{1280}}) EXPECT_EQ(scaleDown(one, m).get(), one.get()) << m;
}

TEST(ScaleDown, ZeroSizedSourcesComeBackUnchanged) {
  auto zeroWidth = coordinateImage(0, 10);
  EXPECT_EQ(scaleDown(zeroWidth, 0).get(), zeroWidth.get());
  auto zeroHeight = coordinateImage(3000, 0);
  EXPECT_EQ(scaleDown(zeroHeight, 1280).get(), zeroHeight.get());
}

TEST(ScaleDown, MaxWidthZeroGivesAnEmptyNewImage) {
  auto src = coordinateImage(64, 32);
  auto out = scaleDown(src, 0);
  ASSERT_NE(out.get(), src.get());
  EXPECT_EQ(out->Bounds.Max.X, 0);
  EXPECT_EQ(out->Bounds.Max.Y, 0);
  EXPECT_TRUE(out->Pixels.empty());
}

TEST(ScaleDown, FlatSourceTruncatesToNoRows) {
  auto src = coordinateImage(100000, 1);
  auto out = scaleDown(src, 1280);
  ASSERT_NE(out.get(), src.get());
  EXPECT_EQ(out->Bounds.Max.X, 1280);
  EXPECT_EQ(out->Bounds.Max.Y, 0);
  EXPECT_EQ(out->Stride, 1280 * 4);
  EXPECT_TRUE(out->Pixels.empty());
}

TEST(ScaleDown, TallSourceHasNoHeightLimit) {
  // The shape of 2000 x 200000 at 1280 (which gives 1280 x 128000), kept small.
  auto src = coordinateImage(20, 2000);
  auto out = scaleDown(src, 2);
  EXPECT_EQ(out->Bounds.Max.X, 2);
  EXPECT_EQ(out->Bounds.Max.Y, 200);
  EXPECT_EQ(sourceOf(*out, 1, 199).X, 10);
  EXPECT_EQ(sourceOf(*out, 1, 199).Y, 1990);
}

TEST(ScaleDown, NegativeMaxWidthPassesTheSourceThrough) {
  auto src = coordinateImage(640, 480);
  for (int64_t m : {int64_t{-1}, int64_t{-1280}, INT64_MIN}) {
    auto out = scaleDown(src, m);
    EXPECT_EQ(out.get(), src.get()) << m;
  }
}

TEST(ScaleDown, KeepsPixelOrderAndLeavesSourceUntouched) {
  auto src = coordinateImage(300, 200, PixelOrder::BGRX);
  const auto before = src->Pixels;
  auto out = scaleDown(src, 150);
  EXPECT_EQ(out->Order, PixelOrder::BGRX);
  EXPECT_EQ(src->Pixels, before);
}

TEST(ScaleDown, HonoursASourceStrideWiderThanItsRows) {
  // A source whose rows carry padding: the sampling must step by Stride.
  auto src = std::make_shared<RGBAImage>();
  const int64_t w = 8, h = 4, stride = w * 4 + 12;
  src->Bounds = {{0, 0}, {w, h}};
  src->Stride = stride;
  src->Pixels.assign(static_cast<size_t>(stride * h), 0xEE);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = src->Pixels.data() + y * stride + x * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = 0;
      p[2] = static_cast<uint8_t>(y);
      p[3] = 0;
    }
  }
  auto out = scaleDown(src, 4);
  ASSERT_EQ(out->height(), 2);
  EXPECT_EQ(sourceOf(*out, 3, 1).X, 6);
  EXPECT_EQ(sourceOf(*out, 3, 1).Y, 2);
}

TEST(ScaleDown, ImageWhoseBytesDoNotCoverItsBoundsIsNotSampled) {
  auto src = coordinateImage(100, 100);
  src->Pixels.resize(100 * 4 * 50);
  EXPECT_EQ(scaleDown(src, 10).get(), src.get());
}

}  // namespace
}  // namespace farlook::host
