// The JPEG encoder of the frame path: the segment layout read back from the
// bytes, the quantization tables a quality must give, the decoded picture,
// the input orders and the size limit.
#include "host/codec/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/jpeg_decode.h"

namespace {

using farlook::host::JpegEncoder;
using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;
using farlook::testsupport::Decoded;
using farlook::testsupport::decodeJpeg;

// ITU-T T.81 Table K.1 (luminance) and K.2 (chrominance), rows top to bottom.
constexpr std::array<int, 64> kLumaBase = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChromaBase = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// T.81 Tables K.3 to K.6: code counts per length 1..16, then the values.
struct HuffTable {
  std::array<uint8_t, 16> Bits;
  std::vector<uint8_t> Values;
};

const HuffTable kDCLuma = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffTable kDCChroma = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffTable kACLuma = {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
                           {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
                            0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
                            0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
                            0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
                            0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
                            0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
                            0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                            0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
                            0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
                            0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
                            0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
const HuffTable kACChroma = {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                             {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
                              0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
                              0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
                              0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
                              0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
                              0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
                              0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
                              0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
                              0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
                              0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
                              0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// Position in the 8x8 block (row-major) of the k-th coefficient in zig-zag
// order, walked along the anti-diagonals.
std::array<int, 64> zigzagOrder() {
  std::array<int, 64> order{};
  int k = 0;
  for (int d = 0; d < 15; ++d) {
    for (int i = 0; i <= d; ++i) {
      const int row = (d % 2 == 0) ? d - i : i;
      const int col = d - row;
      if (row < 8 && col < 8) order[static_cast<size_t>(k++)] = row * 8 + col;
    }
  }
  return order;
}

// The table a quality must give, from the base table and the scaling rule.
std::array<int, 64> scaledTable(const std::array<int, 64>& base, int quality) {
  const int s = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> out{};
  for (size_t i = 0; i < 64; ++i) {
    int v = (base[i] * s + 50) / 100;
    out[i] = v < 1 ? 1 : (v > 255 ? 255 : v);
  }
  return out;
}

struct Segment {
  uint8_t Marker = 0;
  std::vector<uint8_t> Payload;  // after the length field
};

struct Parsed {
  bool Ok = false;
  std::string Error;
  std::vector<Segment> Segments;  // SOI and EOI included, with no payload
  size_t EntropyBytes = 0;
  bool RestartMarkerInScan = false;
};

// Reads the marker structure of a JPEG file, including the entropy-coded
// data after SOS (stuffed 0xFF00 bytes, restart markers).
Parsed parseJpeg(std::span<const uint8_t> b) {
  Parsed p;
  size_t i = 0;
  auto fail = [&](const std::string& why) {
    p.Error = why + " at byte " + std::to_string(i);
    return p;
  };
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return fail("no SOI");
  p.Segments.push_back({0xD8, {}});
  i = 2;
  for (;;) {
    if (i + 2 > b.size()) return fail("truncated");
    if (b[i] != 0xFF) return fail("marker expected");
    const uint8_t m = b[i + 1];
    i += 2;
    if (m == 0xD9) {
      p.Segments.push_back({m, {}});
      if (i != b.size()) return fail("bytes after EOI");
      p.Ok = true;
      return p;
    }
    if (i + 2 > b.size()) return fail("truncated length");
    const size_t len = (size_t{b[i]} << 8) | b[i + 1];
    if (len < 2 || i + len > b.size()) return fail("bad length");
    p.Segments.push_back({m, std::vector<uint8_t>(b.begin() + i + 2, b.begin() + i + len)});
    i += len;
    if (m == 0xDA) {
      const size_t start = i;
      while (i + 1 < b.size()) {
        if (b[i] == 0xFF && b[i + 1] == 0x00) {
          i += 2;
        } else if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) {
          p.RestartMarkerInScan = true;
          i += 2;
        } else if (b[i] == 0xFF) {
          break;
        } else {
          ++i;
        }
      }
      p.EntropyBytes = i - start;
    }
  }
}

std::string fixturePath() { return std::string(FARLOOK_FIXTURE_DIR) + "/desktop-1920x1080.rgba"; }

const std::vector<uint8_t>& desktopFixture() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(fixturePath(), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

// A w x h crop of the desktop fixture from (x0, y0), as RGBA.
RGBAImage desktopCrop(int64_t x0, int64_t y0, int64_t w, int64_t h) {
  const auto& src = desktopFixture();
  RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Stride = w * 4;
  img.Order = PixelOrder::RGBA;
  img.Pixels.resize(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y) {
    const auto* from = src.data() + (y0 + y) * 7680 + x0 * 4;
    std::copy(from, from + w * 4, img.Pixels.data() + y * w * 4);
  }
  return img;
}

RGBAImage noiseImage(int64_t w, int64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  RGBAImage img;
  img.Bounds = {{0, 0}, {w, h}};
  img.Stride = w * 4;
  img.Pixels.resize(static_cast<size_t>(w * h * 4));
  for (auto& px : img.Pixels) px = static_cast<uint8_t>(rng());
  return img;
}

std::vector<uint8_t> encodeFresh(const RGBAImage& img, int64_t quality) {
  JpegEncoder enc;
  EXPECT_TRUE(enc.encode(img, quality));
  return {enc.bytes().begin(), enc.bytes().end()};
}

double psnr(const RGBAImage& src, const Decoded& dec) {
  double se = 0;
  const int64_t w = src.width(), h = src.height();
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double a = src.Pixels[static_cast<size_t>(y * src.Stride + x * 4 + c)];
        const double b = dec.RGB[static_cast<size_t>((y * w + x) * 3 + c)];
        se += (a - b) * (a - b);
      }
    }
  }
  const double mse = se / static_cast<double>(w * h * 3);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

class JpegFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(desktopFixture().size(), 8294400u) << "missing or short fixture: " << fixturePath();
  }
};

struct Layout {
  std::vector<std::array<int, 64>> QuantTables;           // by table id, natural order
  std::vector<std::pair<uint8_t, HuffTable>> HuffTables;  // class<<4|id, table
  std::vector<uint8_t> SOF;
  std::vector<uint8_t> SOS;
};

// Splits the DQT and DHT segments into their tables (a segment may hold
// several) and checks the order of the segment kinds along the way.
Layout readLayout(const Parsed& p) {
  Layout l;
  l.QuantTables.resize(4);
  const auto zz = zigzagOrder();
  for (const auto& s : p.Segments) {
    if (s.Marker == 0xDB) {
      size_t i = 0;
      while (i < s.Payload.size()) {
        const uint8_t pq = s.Payload[i] >> 4, tq = s.Payload[i] & 15;
        EXPECT_EQ(pq, 0) << "8-bit quantization entries expected";
        EXPECT_LT(tq, 2);
        std::array<int, 64> t{};
        for (size_t k = 0; k < 64; ++k) t[static_cast<size_t>(zz[k])] = s.Payload[i + 1 + k];
        l.QuantTables[tq] = t;
        i += 65;
      }
      EXPECT_EQ(i, s.Payload.size());
    } else if (s.Marker == 0xC4) {
      size_t i = 0;
      while (i < s.Payload.size()) {
        HuffTable h;
        const uint8_t tc = s.Payload[i];
        size_t n = 0;
        for (size_t k = 0; k < 16; ++k) {
          h.Bits[k] = s.Payload[i + 1 + k];
          n += h.Bits[k];
        }
        h.Values.assign(s.Payload.begin() + static_cast<long>(i + 17),
                        s.Payload.begin() + static_cast<long>(i + 17 + n));
        l.HuffTables.emplace_back(tc, h);
        i += 17 + n;
      }
      EXPECT_EQ(i, s.Payload.size());
    } else if (s.Marker == 0xC0) {
      l.SOF = s.Payload;
    } else if (s.Marker == 0xDA) {
      l.SOS = s.Payload;
    }
  }
  return l;
}

TEST_F(JpegFixture, SegmentLayoutOfADesktopFrame) {
  // Odd sizes: the last MCU column and row reach past the image.
  const RGBAImage img = desktopCrop(101, 57, 643, 361);
  JpegEncoder enc;
  ASSERT_TRUE(enc.encode(img, 62));
  const Parsed p = parseJpeg(enc.bytes());
  ASSERT_TRUE(p.Ok) << p.Error;

  // Kinds in order: SOI, DQT+, SOF0, DHT+, SOS, EOI; nothing else.
  std::string kinds;
  for (const auto& s : p.Segments) {
    switch (s.Marker) {
      case 0xD8:
        kinds += "I";
        break;
      case 0xDB:
        if (kinds.empty() || kinds.back() != 'Q') kinds += "Q";
        break;
      case 0xC0:
        kinds += "F";
        break;
      case 0xC4:
        if (kinds.empty() || kinds.back() != 'H') kinds += "H";
        break;
      case 0xDA:
        kinds += "S";
        break;
      case 0xD9:
        kinds += "E";
        break;
      default:
        kinds += "?" + std::to_string(s.Marker);
        break;
    }
  }
  EXPECT_EQ(kinds, "IQFHSE");
  for (const auto& s : p.Segments) {
    EXPECT_FALSE(s.Marker >= 0xE0 && s.Marker <= 0xEF) << "APPn segment";
    EXPECT_NE(s.Marker, 0xFE) << "COM segment";
    EXPECT_NE(s.Marker, 0xDD) << "DRI segment";
  }
  EXPECT_FALSE(p.RestartMarkerInScan);
  EXPECT_GT(p.EntropyBytes, 1000u);

  const Layout l = readLayout(p);
  EXPECT_EQ(l.QuantTables[0], scaledTable(kLumaBase, 62));
  EXPECT_EQ(l.QuantTables[1], scaledTable(kChromaBase, 62));
  EXPECT_EQ(l.QuantTables[0][0], 12);  // (16 * 76 + 50) / 100

  // SOF0: precision 8, height, width, three components 1-3 with 2x2, 1x1, 1x1
  // sampling and tables 0, 1, 1.
  const std::vector<uint8_t> sof = {8, 361 >> 8, 361 & 255, 643 >> 8, 643 & 255, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_EQ(l.SOF, sof);

  ASSERT_EQ(l.HuffTables.size(), 4u);
  std::vector<uint8_t> seen;
  for (const auto& [tc, h] : l.HuffTables) {
    seen.push_back(tc);
    const HuffTable& want = tc == 0x00 ? kDCLuma : tc == 0x10 ? kACLuma : tc == 0x01 ? kDCChroma : kACChroma;
    EXPECT_EQ(h.Bits, want.Bits) << "table " << int(tc);
    EXPECT_EQ(h.Values, want.Values) << "table " << int(tc);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));

  // One interleaved scan of the three components, Y on tables 0/0 and the
  // chroma on 1/1, full spectral range.
  const std::vector<uint8_t> sos = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  EXPECT_EQ(l.SOS, sos);
}

TEST(JpegQuality, QualityIsLimitedThenScaled) {
  const RGBAImage img = noiseImage(32, 16, 7);
  struct Case {
    int64_t Given;
    int Effective;
  };
  const Case cases[] = {{0, 1},
                        {-5, 1},
                        {1, 1},
                        {10, 10},
                        {49, 49},
                        {50, 50},
                        {62, 62},
                        {99, 99},
                        {100, 100},
                        {150, 100},
                        {std::numeric_limits<int64_t>::min(), 1},
                        {std::numeric_limits<int64_t>::max(), 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(farlook::host::clampJpegQuality(c.Given), c.Effective) << c.Given;
    JpegEncoder enc;
    ASSERT_TRUE(enc.encode(img, c.Given)) << c.Given;
    const Parsed p = parseJpeg(enc.bytes());
    ASSERT_TRUE(p.Ok) << p.Error;
    const Layout l = readLayout(p);
    EXPECT_EQ(l.QuantTables[0], scaledTable(kLumaBase, c.Effective)) << c.Given;
    EXPECT_EQ(l.QuantTables[1], scaledTable(kChromaBase, c.Effective)) << c.Given;
  }
}

TEST_F(JpegFixture, DecodedFrameIsCloseToItsSource) {
  const RGBAImage img = desktopCrop(320, 180, 1280, 720);
  JpegEncoder enc;
  ASSERT_TRUE(enc.encode(img, 62));
  const Decoded dec = decodeJpeg(enc.bytes());
  ASSERT_TRUE(dec.Ok);
  EXPECT_EQ(dec.Warnings, 0);
  ASSERT_EQ(dec.Width, 1280);
  ASSERT_EQ(dec.Height, 720);
  EXPECT_EQ(dec.Components, 3);
  const double q62 = psnr(img, dec);
  EXPECT_GT(q62, 28.0) << "PSNR at quality 62";

  // A higher quality must come closer still.
  ASSERT_TRUE(enc.encode(img, 95));
  const Decoded fine = decodeJpeg(enc.bytes());
  ASSERT_TRUE(fine.Ok);
  EXPECT_GT(psnr(img, fine), q62 + 3.0) << "PSNR at quality 95";
}

TEST_F(JpegFixture, NativeBGRXAndRGBAGiveTheSameFile) {
  RGBAImage rgba = desktopCrop(700, 400, 333, 200);
  RGBAImage bgrx = rgba;
  bgrx.Order = PixelOrder::BGRX;
  std::mt19937 rng(3);
  for (size_t i = 0; i < rgba.Pixels.size(); i += 4) {
    std::swap(bgrx.Pixels[i], bgrx.Pixels[i + 2]);
    // The fourth byte is never read: fill it with junk in both.
    bgrx.Pixels[i + 3] = static_cast<uint8_t>(rng());
    rgba.Pixels[i + 3] = static_cast<uint8_t>(rng());
  }
  const auto a = encodeFresh(rgba, 62);
  const auto b = encodeFresh(bgrx, 62);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);

  // Without the order flag the same bytes are read as RGBA: red and blue
  // trade places, which must change the file.
  RGBAImage mislabelled = bgrx;
  mislabelled.Order = PixelOrder::RGBA;
  EXPECT_NE(encodeFresh(mislabelled, 62), a);
}

TEST_F(JpegFixture, RowsAreReadStrideApart) {
  const RGBAImage tight = desktopCrop(0, 0, 250, 90);
  RGBAImage padded;
  padded.Bounds = tight.Bounds;
  padded.Stride = 250 * 4 + 52;
  padded.Pixels.assign(static_cast<size_t>(padded.Stride * 90), 0xA5);
  for (int64_t y = 0; y < 90; ++y) {
    std::copy_n(tight.Pixels.data() + y * tight.Stride, 250 * 4, padded.Pixels.data() + y * padded.Stride);
  }
  EXPECT_EQ(encodeFresh(padded, 62), encodeFresh(tight, 62));
}

TEST(JpegLimits, ImagesTooLargeOrMalformedFailAndTheEncoderStaysUsable) {
  const RGBAImage good = noiseImage(40, 24, 11);
  const auto reference = encodeFresh(good, 62);

  auto flat = [](int64_t w, int64_t h) {
    RGBAImage img;
    img.Bounds = {{0, 0}, {w, h}};
    img.Stride = w * 4;
    img.Pixels.assign(static_cast<size_t>(w * h * 4), 128);
    return img;
  };
  RGBAImage shortBuffer = flat(16, 16);
  shortBuffer.Pixels.resize(shortBuffer.Pixels.size() - 1);
  RGBAImage narrowStride = flat(16, 16);
  narrowStride.Stride = 60;
  RGBAImage empty;

  struct Case {
    const char* Name;
    RGBAImage Image;
  };
  const Case bad[] = {
      {"65536 wide", flat(65536, 1)},
      {"65536 high", flat(1, 65536)},
      {"70000 wide", flat(70000, 2)},
      // Below our limit but above the largest size libjpeg takes (65500):
      // the library's own error has to come back as a failure too.
      {"65501 wide", flat(65501, 1)},
      {"zero width", flat(0, 8)},
      {"zero height", flat(8, 0)},
      {"no pixels", empty},
      {"buffer too short", shortBuffer},
      {"stride below the row", narrowStride},
  };
  JpegEncoder enc;
  for (const auto& c : bad) {
    EXPECT_FALSE(enc.encode(c.Image, 62)) << c.Name;
    EXPECT_TRUE(enc.bytes().empty()) << c.Name;
    // The compressor must be back in a state that encodes the next frame.
    ASSERT_TRUE(enc.encode(good, 62)) << c.Name;
    EXPECT_EQ(std::vector<uint8_t>(enc.bytes().begin(), enc.bytes().end()), reference) << c.Name;
  }

  // The widest image libjpeg accepts still encodes, with its width in SOF0.
  ASSERT_TRUE(enc.encode(flat(65500, 8), 62));
  const Parsed p = parseJpeg(enc.bytes());
  ASSERT_TRUE(p.Ok) << p.Error;
  const Layout l = readLayout(p);
  ASSERT_GE(l.SOF.size(), 5u);
  EXPECT_EQ((l.SOF[3] << 8) | l.SOF[4], 65500);
}

TEST_F(JpegFixture, OutputBufferIsReusedAcrossSizes) {
  const RGBAImage big = desktopCrop(0, 0, 1280, 720);
  const RGBAImage small = desktopCrop(500, 500, 64, 48);
  const RGBAImage noisy = noiseImage(512, 512, 5);  // incompressible: many growth steps

  JpegEncoder enc;
  const size_t initial = enc.capacity();
  ASSERT_TRUE(enc.encode(noisy, 100));
  ASSERT_GT(enc.bytes().size(), 4 * initial) << "the buffer must have grown several times";
  EXPECT_EQ(std::vector<uint8_t>(enc.bytes().begin(), enc.bytes().end()), encodeFresh(noisy, 100));
  const size_t grown = enc.capacity();
  const uint8_t* storage = enc.bytes().data();

  for (const RGBAImage* img : {&big, &small, &big, &noisy}) {
    ASSERT_TRUE(enc.encode(*img, 62));
    EXPECT_EQ(enc.bytes().data(), storage) << "storage reallocated";
    EXPECT_EQ(enc.capacity(), grown);
    EXPECT_EQ(std::vector<uint8_t>(enc.bytes().begin(), enc.bytes().end()), encodeFresh(*img, 62));
    const Parsed p = parseJpeg(enc.bytes());
    EXPECT_TRUE(p.Ok) << p.Error;
  }
}

}  // namespace
