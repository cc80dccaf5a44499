// The GDI capture sequence and the Windows desktop's input calls, run against
// a fake procedure table that records every call with its argument words.
#include "platform/windows/gdi_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/windows/gdi_monitors.h"
#include "platform/windows/windows_desktop.h"

namespace farlook::platform::windows {
namespace {

struct Call {
  std::string Name;
  std::vector<Word> Args;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.Name << "(";
  for (size_t i = 0; i < c.Args.size(); ++i) os << (i ? ", " : "") << std::hex << "0x" << c.Args[i] << std::dec;
  return os << ")";
}

// Stand-ins for the pointer arguments of GetDIBits, which cannot be known in
// advance; the real values are kept beside the call list.
constexpr Word kBitsArg = 0xB1B1B1B1;
constexpr Word kHeaderArg = 0x4E4E4E4E;

constexpr Word kScreenDC = 0x1D0;
constexpr Word kMemoryDC = 0x2D0;
constexpr Word kBitmap = 0x3B0;
constexpr Word kPrevious = 0x4B0;

struct FakeWindows {
  std::vector<Call> Calls;
  Word Width = 4;
  Word Height = 2;
  Word ScreenDC = kScreenDC;
  Word MemoryDC = kMemoryDC;
  Word Bitmap = kBitmap;
  Word Previous = kPrevious;
  int Selects = 0;
  // Writes the pixels GetDIBits delivers; none when empty.
  std::function<void(uint8_t* bits, const bitmapInfoHeader& header)> Fill;
  bitmapInfoHeader SeenHeader{};
  Word SeenBits = 0;
};

FakeWindows* fake = nullptr;

Word record(const char* name, std::vector<Word> args) {
  fake->Calls.push_back({name, std::move(args)});
  return 0;
}

const ProcTable fakeTable = {
    .GetSystemMetrics =
        [](Word i) {
          record("GetSystemMetrics", {i});
          return i == kSmCxScreen ? fake->Width : i == kSmCyScreen ? fake->Height : Word{0};
        },
    .GetDC =
        [](Word hwnd) {
          record("GetDC", {hwnd});
          return fake->ScreenDC;
        },
    .ReleaseDC =
        [](Word hwnd, Word hdc) {
          return record("ReleaseDC", {hwnd, hdc}) + 1;
        },
    .SetCursorPos =
        [](Word x, Word y) {
          return record("SetCursorPos", {x, y}) + 1;
        },
    .mouse_event =
        [](Word f, Word dx, Word dy, Word d, Word e) {
          return record("mouse_event", {f, dx, dy, d, e});
        },
    .keybd_event =
        [](Word vk, Word scan, Word f, Word e) {
          return record("keybd_event", {vk, scan, f, e});
        },
    .SendInput =
        [](Word n, Word p, Word size) {
          return record("SendInput", {n, p, size}) + n;
        },
    .GetCursorInfo = [](Word pci) { return record("GetCursorInfo", {pci}); },
    .GetIconInfo =
        [](Word h, Word pii) {
          return record("GetIconInfo", {h, pii});
        },
    .DrawIconEx =
        [](Word hdc, Word x, Word y, Word h, Word cx, Word cy, Word step, Word brush, Word flags) {
          return record("DrawIconEx", {hdc, x, y, h, cx, cy, step, brush, flags});
        },
    .LoadCursorW =
        [](Word h, Word name) {
          return record("LoadCursorW", {h, name});
        },
    // Two monitors, the second one primary; the third's information fails.
    .EnumDisplayMonitors =
        [](Word hdc, Word clip, Word proc, Word data) {
          record("EnumDisplayMonitors", {hdc, clip});
          using Callback = Word (*)(Word, Word, Word, Word);
          auto* callback = reinterpret_cast<Callback>(proc);
          for (Word monitor : {Word{0x71}, Word{0x72}, Word{0x73}})
            if (callback(monitor, 0, 0, data) == 0) break;
          return Word{1};
        },
    .GetMonitorInfoW =
        [](Word monitor, Word info) {
          auto* mi = reinterpret_cast<farlook::platform::windows::monitorInfoEx*>(info);
          if (mi->CbSize != sizeof(*mi) || monitor == 0x73) return Word{0};
          const std::u16string name = monitor == 0x71 ? u"\\\\.\\DISPLAY2" : u"\\\\.\\DISPLAY1";
          std::copy(name.begin(), name.end(), mi->SzDevice);
          const int32_t left[4] = {-1280, -200, 0, 824}, primary[4] = {0, 0, 1920, 1080};
          std::memcpy(mi->Monitor, monitor == 0x71 ? left : primary, sizeof mi->Monitor);
          mi->DwFlags = monitor == 0x72 ? farlook::platform::windows::kMonitorInfoPrimary : 0;
          return Word{1};
        },
    .CreateCompatibleDC =
        [](Word hdc) {
          record("CreateCompatibleDC", {hdc});
          return fake->MemoryDC;
        },
    .CreateCompatibleBitmap =
        [](Word hdc, Word cx, Word cy) {
          record("CreateCompatibleBitmap", {hdc, cx, cy});
          return fake->Bitmap;
        },
    .SelectObject =
        [](Word hdc, Word h) {
          record("SelectObject", {hdc, h});
          return fake->Selects++ == 0 ? fake->Previous : fake->Bitmap;
        },
    .BitBlt =
        [](Word hdc, Word x, Word y, Word cx, Word cy, Word src, Word x1, Word y1, Word rop) {
          return record("BitBlt", {hdc, x, y, cx, cy, src, x1, y1, rop}) + 1;
        },
    .GetDIBits =
        [](Word hdc, Word hbm, Word start, Word lines, Word bits, Word bmi, Word usage) {
          record("GetDIBits", {hdc, hbm, start, lines, kBitsArg, kHeaderArg, usage});
          std::memcpy(&fake->SeenHeader, reinterpret_cast<const void*>(bmi), sizeof(bitmapInfoHeader));
          fake->SeenBits = bits;
          if (fake->Fill) fake->Fill(reinterpret_cast<uint8_t*>(bits), fake->SeenHeader);
          return lines;
        },
    .DeleteObject = [](Word ho) { return record("DeleteObject", {ho}) + 1; },
    .DeleteDC = [](Word hdc) { return record("DeleteDC", {hdc}) + 1; },
    .PatBlt =
        [](Word hdc, Word x, Word y, Word w, Word h, Word rop) {
          return record("PatBlt", {hdc, x, y, w, h, rop}) + 1;
        },
};

class GdiCapture : public testing::Test {
 protected:
  void SetUp() override { fake = &state; }
  void TearDown() override { fake = nullptr; }
  FakeWindows state;
};

Call gsm(Word i) { return {"GetSystemMetrics", {i}}; }

// The whole sequence of a successful capture of w x h, in order.
std::vector<Call> fullSequence(Word w, Word h, Word previous = kPrevious) {
  return {gsm(0),
          gsm(1),
          {"GetDC", {0}},
          {"CreateCompatibleDC", {kScreenDC}},
          {"CreateCompatibleBitmap", {kScreenDC, w, h}},
          {"SelectObject", {kMemoryDC, kBitmap}},
          {"BitBlt", {kMemoryDC, 0, 0, w, h, kScreenDC, 0, 0, 0xCC0020}},
          {"GetDIBits", {kMemoryDC, kBitmap, 0, h, kBitsArg, kHeaderArg, 0}},
          {"SelectObject", {kMemoryDC, previous}},
          {"DeleteObject", {kBitmap}},
          {"DeleteDC", {kMemoryDC}},
          {"ReleaseDC", {0, kScreenDC}}};
}

TEST_F(GdiCapture, EachWayOutRunsExactlyItsReleasesInReverseOrder) {
  struct Row {
    const char* Name;
    std::function<void(FakeWindows&)> Setup;
    bool WantImage;
    std::vector<Call> Want;
  };
  const Call getDC{"GetDC", {0}};
  const Call createDC{"CreateCompatibleDC", {kScreenDC}};
  const Call createBitmap{"CreateCompatibleBitmap", {kScreenDC, 4, 2}};
  const Call releaseA{"ReleaseDC", {0, kScreenDC}};
  const Call releaseB{"DeleteDC", {kMemoryDC}};
  const std::vector<Row> rows = {
      {"width 0", [](FakeWindows& f) { f.Width = 0; }, false, {gsm(0), gsm(1)}},
      {"height 0", [](FakeWindows& f) { f.Height = 0; }, false, {gsm(0), gsm(1)}},
      {"negative width", [](FakeWindows& f) { f.Width = 0xFFFFFFFF; }, false, {gsm(0), gsm(1)}},
      {"GetDC yields 0", [](FakeWindows& f) { f.ScreenDC = 0; }, false, {gsm(0), gsm(1), getDC}},
      {"CreateCompatibleDC yields 0",
       [](FakeWindows& f) { f.MemoryDC = 0; },
       false,
       {gsm(0), gsm(1), getDC, createDC, releaseA}},
      {"CreateCompatibleBitmap yields 0",
       [](FakeWindows& f) { f.Bitmap = 0; },
       false,
       {gsm(0), gsm(1), getDC, createDC, createBitmap, releaseB, releaseA}},
      {"image built", [](FakeWindows&) {}, true, fullSequence(4, 2)},
      {"SelectObject yields 0, still an image", [](FakeWindows& f) { f.Previous = 0; }, true, fullSequence(4, 2, 0)},
  };
  for (const auto& row : rows) {
    for (PixelOrder order : {PixelOrder::RGBA, PixelOrder::BGRX}) {
      SCOPED_TRACE(testing::Message() << row.Name << (order == PixelOrder::RGBA ? " (screen)" : " (frame)"));
      state = FakeWindows{};
      row.Setup(state);
      auto img = order == PixelOrder::RGBA ? captureScreen(fakeTable) : captureFrame(fakeTable);
      EXPECT_EQ(img.has_value(), row.WantImage);
      EXPECT_EQ(state.Calls, row.Want);
    }
  }
}

TEST_F(GdiCapture, FullHDScreenGivesTheExpectedImageRecordAndHeader) {
  state.Width = 1920;
  state.Height = 1080;
  auto img = captureScreen(fakeTable);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(state.Calls, fullSequence(1920, 1080));
  EXPECT_EQ(img->Bounds.Min.X, 0);
  EXPECT_EQ(img->Bounds.Min.Y, 0);
  EXPECT_EQ(img->Bounds.Max.X, 1920);
  EXPECT_EQ(img->Bounds.Max.Y, 1080);
  EXPECT_EQ(img->Stride, 7680);
  EXPECT_EQ(img->Pixels.size(), 8'294'400u);
  EXPECT_EQ(img->Order, PixelOrder::RGBA);
  // The buffer GetDIBits filled is the image's own storage, not a copy.
  EXPECT_EQ(state.SeenBits, reinterpret_cast<Word>(img->Pixels.data()));

  const bitmapInfoHeader& h = state.SeenHeader;
  EXPECT_EQ(h.BiSize, 40u);
  EXPECT_EQ(h.BiWidth, 1920);
  EXPECT_EQ(h.BiHeight, -1080);
  EXPECT_EQ(h.BiPlanes, 1);
  EXPECT_EQ(h.BiBitCount, 32);
  EXPECT_EQ(h.BiCompression, 0u);
  EXPECT_EQ(h.BiSizeImage, 0u);
  EXPECT_EQ(h.BiXPelsPerMeter, 0);
  EXPECT_EQ(h.BiYPelsPerMeter, 0);
  EXPECT_EQ(h.BiClrUsed, 0u);
  EXPECT_EQ(h.BiClrImportant, 0u);
}

TEST_F(GdiCapture, HeaderBytesAreLaidOutAsWindowsReadsThem) {
  bitmapInfoHeader h{};
  h.BiSize = 40;
  h.BiWidth = 1920;
  h.BiHeight = -1080;
  h.BiPlanes = 1;
  h.BiBitCount = 32;
  uint8_t bytes[40];
  std::memcpy(bytes, &h, sizeof bytes);
  const uint8_t want[16] = {40, 0, 0, 0, 0x80, 0x07, 0, 0, 0xC8, 0xFB, 0xFF, 0xFF, 1, 0, 32, 0};
  EXPECT_EQ(0, std::memcmp(bytes, want, sizeof want));
}

TEST_F(GdiCapture, ConvertsDeliveredPixelsToOpaqueRGBA) {
  state.Width = 3;
  state.Height = 2;
  // Every pixel arrives as 0x10, 0x20, 0x30 and a fourth byte that varies.
  state.Fill = [](uint8_t* bits, const bitmapInfoHeader& h) {
    const int n = h.BiWidth * -h.BiHeight;
    for (int i = 0; i < n; ++i) {
      const uint8_t px[4] = {0x10, 0x20, 0x30, static_cast<uint8_t>(i * 40)};
      std::memcpy(bits + i * 4, px, 4);
    }
  };
  auto img = captureScreen(fakeTable);
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(img->Pixels.size(), 24u);
  for (size_t i = 0; i < 6; ++i) {
    const uint8_t* p = img->Pixels.data() + i * 4;
    EXPECT_EQ(p[0], 0x30) << i;
    EXPECT_EQ(p[1], 0x20) << i;
    EXPECT_EQ(p[2], 0x10) << i;
    EXPECT_EQ(p[3], 0xFF) << i;
  }
}

TEST_F(GdiCapture, FrameCaptureKeepsTheDeliveredOrder) {
  state.Width = 2;
  state.Height = 1;
  state.Fill = [](uint8_t* bits, const bitmapInfoHeader&) {
    const uint8_t px[8] = {0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03, 0x04};
    std::memcpy(bits, px, 8);
  };
  auto img = captureFrame(fakeTable);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Order, PixelOrder::BGRX);
  EXPECT_EQ(img->Stride, 8);
  EXPECT_EQ(img->Pixels, (PixelBuffer{0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03, 0x04}));
}

TEST_F(GdiCapture, AnAreaIsCopiedFromItsCornerOfTheVirtualScreenWithoutAskingTheScreenSize) {
  using farlook::platform::Rectangle;
  struct Case {
    const char* Name;
    Rectangle Area;
    bool Taken;
  };
  const Case cases[] = {
      {"the monitor on the left, above the primary's top", {{-1280, -200}, {0, 824}}, true},
      {"around both monitors", {{-1280, -200}, {1920, 1080}}, true},
      {"empty", {{0, 0}, {0, 10}}, false},
      {"wider than GDI's ints", {{-2, 0}, {int64_t{1} << 31, 4}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    state = FakeWindows{};
    auto img = farlook::platform::windows::captureArea(fakeTable, c.Area);
    ASSERT_EQ(img.has_value(), c.Taken);
    if (!c.Taken) {
      EXPECT_TRUE(state.Calls.empty());
      continue;
    }
    const Word w = static_cast<Word>(c.Area.Max.X - c.Area.Min.X), h = static_cast<Word>(c.Area.Max.Y - c.Area.Min.Y);
    std::vector<Call> want = fullSequence(w, h);
    want.erase(want.begin(), want.begin() + 2);  // no GetSystemMetrics
    want[4] = {"BitBlt",
               {kMemoryDC, 0, 0, w, h, kScreenDC, farlook::platform::windows::word(c.Area.Min.X),
                farlook::platform::windows::word(c.Area.Min.Y), 0xCC0020}};
    EXPECT_EQ(state.Calls, want);
    EXPECT_EQ(img->Order, PixelOrder::BGRX);
    EXPECT_EQ(img->width(), c.Area.Max.X - c.Area.Min.X);
    EXPECT_EQ(img->height(), c.Area.Max.Y - c.Area.Min.Y);
    EXPECT_EQ(state.SeenHeader.BiWidth, static_cast<int32_t>(w));
    EXPECT_EQ(state.SeenHeader.BiHeight, -static_cast<int32_t>(h));
  }
}

TEST_F(GdiCapture, UnfilledRowsComeOutOpaqueBlack) {
  state.Width = 64;
  state.Height = 64;
  // Leave a freed block of the same size full of non-zero bytes, so that a
  // buffer that was not cleared would likely show them.
  { PixelBuffer junk(64 * 64 * 4, 0xAB); }
  state.Fill = [](uint8_t* bits, const bitmapInfoHeader& h) {
    std::memset(bits, 0x55, static_cast<size_t>(h.BiWidth) * 4);  // only the first row
  };
  auto img = captureScreen(fakeTable);
  ASSERT_TRUE(img.has_value());
  for (size_t i = 64 * 4; i < img->Pixels.size(); i += 4) {
    ASSERT_EQ(img->Pixels[i], 0) << i;
    ASSERT_EQ(img->Pixels[i + 1], 0) << i;
    ASSERT_EQ(img->Pixels[i + 2], 0) << i;
    ASSERT_EQ(img->Pixels[i + 3], 0xFF) << i;
  }
  EXPECT_EQ(img->Pixels[0], 0x55);
  EXPECT_EQ(img->Pixels[3], 0xFF);
}

TEST_F(GdiCapture, ScreenSizeAsksEveryTimeAndReadsTheIntResult) {
  state.Width = 1920;
  state.Height = 1080;
  EXPECT_EQ(screenSize(fakeTable).Width, 1920);
  state.Width = 2560;
  state.Height = 1440;
  const ScreenSize s = screenSize(fakeTable);
  EXPECT_EQ(s.Width, 2560);
  EXPECT_EQ(s.Height, 1440);
  EXPECT_EQ(state.Calls, (std::vector<Call>{gsm(0), gsm(1), gsm(0), gsm(1)}));

  // GetSystemMetrics returns an int: the upper half of the word is not its.
  state.Width = (Word{0xDEAD} << 32) | 800;
  state.Height = 0xFFFFFFFF;
  const ScreenSize t = screenSize(fakeTable);
  EXPECT_EQ(t.Width, 800);
  EXPECT_EQ(t.Height, -1);
}

TEST_F(GdiCapture, NextCaptureFollowsAResolutionChange) {
  state.Width = 8;
  state.Height = 4;
  auto first = captureScreen(fakeTable);
  state = FakeWindows{};
  state.Width = 6;
  state.Height = 3;
  auto second = captureScreen(fakeTable);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Bounds.Max.X, 8);
  EXPECT_EQ(second->Bounds.Max.X, 6);
  EXPECT_EQ(second->Bounds.Max.Y, 3);
  EXPECT_EQ(second->Pixels.size(), 6u * 3 * 4);
  EXPECT_EQ(state.Calls, fullSequence(6, 3));
}

TEST_F(GdiCapture, SizeBeyondTheAddressSpaceStillReleasesEverything) {
  state.Width = 0x7FFFFFFF;
  state.Height = 0x7FFFFFFF;
  EXPECT_FALSE(captureScreen(fakeTable).has_value());
  ASSERT_GE(state.Calls.size(), 4u);
  const std::vector<Call> tail(state.Calls.end() - 4, state.Calls.end());
  EXPECT_EQ(tail, (std::vector<Call>{{"SelectObject", {kMemoryDC, kPrevious}},
                                     {"DeleteObject", {kBitmap}},
                                     {"DeleteDC", {kMemoryDC}},
                                     {"ReleaseDC", {0, kScreenDC}}}));
}

TEST(BgrxToRGBA, SwapsRedAndBlueAndSetsAlphaOnWholeGroupsOnly) {
  uint8_t px[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  bgrxToRGBA(px, sizeof px);
  const uint8_t want[10] = {3, 2, 1, 255, 7, 6, 5, 255, 9, 10};
  EXPECT_EQ(0, std::memcmp(px, want, sizeof px));
}

TEST_F(GdiCapture, DesktopInputPrimitivesAreThePlainCalls) {
  auto desktop = makeWindowsDesktop(fakeTable);
  desktop->setCursorPos(-5, 1079);
  desktop->mouseEvent(0x0800, -120);
  desktop->keybdEvent(0x41, 0x0002);
  keybdInput records[2];
  records[0].Type = 1;
  records[1].Type = 1;
  desktop->sendInput(records);
  const std::vector<Call> want = {
      {"SetCursorPos", {word(-5), 1079}},
      {"mouse_event", {0x0800, 0, 0, word(-120), 0}},
      {"keybd_event", {0x41, 0, 0x0002, 0}},
      {"SendInput", {2, reinterpret_cast<Word>(&records[0]), 40}},
  };
  EXPECT_EQ(state.Calls, want);
  EXPECT_EQ(word(-120), ~Word{0} - 119);
}

TEST_F(GdiCapture, DesktopCapturesThroughTheTable) {
  state.Width = 5;
  state.Height = 7;
  auto desktop = makeWindowsDesktop(fakeTable);
  const ScreenSize s = desktop->screenSize();
  EXPECT_EQ(s.Width, 5);
  EXPECT_EQ(s.Height, 7);
  auto screen = desktop->captureScreen();
  auto frame = desktop->captureFrame();
  ASSERT_TRUE(screen && frame);
  EXPECT_EQ(screen->Order, PixelOrder::RGBA);
  EXPECT_EQ(frame->Order, PixelOrder::BGRX);
  EXPECT_EQ(frame->Bounds.Max.Y, 7);
}

TEST_F(GdiCapture, MonitorsAreListedInTheOrderWindowsGivesThem) {
  using farlook::platform::Monitor;
  const std::vector<Monitor> list = farlook::platform::windows::listMonitors(fakeTable);
  const std::vector<Monitor> want{Monitor{0, "\\\\.\\DISPLAY2", {{-1280, -200}, {0, 824}}, false},
                                  Monitor{1, "\\\\.\\DISPLAY1", {{0, 0}, {1920, 1080}}, true}};
  EXPECT_EQ(list, want);
}

}  // namespace
}  // namespace farlook::platform::windows
