// Under Wine on Xvfb: the Windows layer, bound to the real user32 and gdi32,
// captures a window painted with known colours, and reports the X screen's
// size. Prints each failed check and exits with the number of failures.
// The project's headers come first: windows.h defines macros named like some
// of their constants.
#include "platform/desktop.h"
#include "platform/windows/gdi_capture.h"
#include "platform/windows/procs.h"

#include <windows.h>

#include "support/win32_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

using farlook::platform::PixelOrder;
using farlook::platform::RGBAImage;
using farlook::platform::ScreenSize;

using farlook::testsupport::failures;
using farlook::testsupport::pump;

struct Rgb {
  uint8_t R, G, B;
  bool operator==(const Rgb&) const = default;
};

constexpr int kLeft = 120, kTop = 80, kWidth = 240, kHeight = 160, kCorner = 12;
constexpr Rgb kBody{0x20, 0x40, 0x60};
constexpr std::array<Rgb, 4> kCorners = {Rgb{0xF0, 0x10, 0x10}, Rgb{0x10, 0xF0, 0x10}, Rgb{0x10, 0x10, 0xF0},
                                         Rgb{0xF0, 0xF0, 0x10}};

void fill(HDC dc, int x, int y, int w, int h, Rgb c) {
  HBRUSH brush = CreateSolidBrush(RGB(c.R, c.G, c.B));
  RECT r{x, y, x + w, y + h};
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      fill(dc, 0, 0, kWidth, kHeight, kBody);
      fill(dc, 0, 0, kCorner, kCorner, kCorners[0]);
      fill(dc, kWidth - kCorner, 0, kCorner, kCorner, kCorners[1]);
      fill(dc, 0, kHeight - kCorner, kCorner, kCorner, kCorners[2]);
      fill(dc, kWidth - kCorner, kHeight - kCorner, kCorner, kCorner, kCorners[3]);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

HWND makeWindow() {
  HWND hwnd = farlook::testsupport::openPopup(windowProc, L"FarlookCaptureTest", nullptr,
                                              WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"capture", kLeft, kTop, kWidth,
                                              kHeight);
  UpdateWindow(hwnd);
  return hwnd;
}

Rgb rgbaAt(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.Pixels.data() + y * img.Stride + x * 4;
  return {p[0], p[1], p[2]};
}

// The screen positions of the corner squares' outermost pixels, in the order
// of kCorners, and a point of the body.
std::array<std::pair<int, int>, 4> cornerPoints() {
  return {{{kLeft, kTop},
           {kLeft + kWidth - 1, kTop},
           {kLeft, kTop + kHeight - 1},
           {kLeft + kWidth - 1, kTop + kHeight - 1}}};
}

bool cornersShow(const RGBAImage& img) {
  if (img.width() < kLeft + kWidth || img.height() < kTop + kHeight) return false;
  const auto points = cornerPoints();
  for (size_t i = 0; i < points.size(); ++i) {
    if (!(rgbaAt(img, points[i].first, points[i].second) == kCorners[i])) return false;
  }
  return true;
}

std::optional<ScreenSize> xScreen() {
  const char* v = std::getenv("FARLOOK_X_SCREEN");
  int w = 0, h = 0;
  if (v == nullptr || std::sscanf(v, "%dx%d", &w, &h) != 2) return std::nullopt;
  return ScreenSize{w, h};
}

}  // namespace

int main() {
  // The very first calls into the lazily bound table, from several threads at once.
  std::vector<ScreenSize> sizes(4);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sizes.size(); ++i) {
      threads.emplace_back([&sizes, i] { sizes[i] = farlook::platform::systemDesktop()->screenSize(); });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& s : sizes) CHECK(s.Width == sizes[0].Width && s.Height == sizes[0].Height);

  auto desktop = farlook::platform::systemDesktop();
  const auto want = xScreen();
  CHECK(want.has_value());
  const ScreenSize size = desktop->screenSize();
  std::printf("X screen %s, screenSize %lldx%lld\n", std::getenv("FARLOOK_X_SCREEN"),
              static_cast<long long>(size.Width), static_cast<long long>(size.Height));
  if (want) {
    CHECK(size.Width == want->Width);
    CHECK(size.Height == want->Height);
  }

  HWND hwnd = makeWindow();
  CHECK(hwnd != nullptr);

  // The window reaches the X server a little after it is created.
  std::optional<RGBAImage> img;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pump();
    img = desktop->captureScreen();
    if (img && cornersShow(*img)) break;
    Sleep(100);
  }
  CHECK(img.has_value());
  if (img) {
    CHECK(img->Order == PixelOrder::RGBA);
    CHECK(img->Bounds.Min.X == 0 && img->Bounds.Min.Y == 0);
    CHECK(img->Bounds.Max.X == size.Width && img->Bounds.Max.Y == size.Height);
    CHECK(img->Stride == size.Width * 4);
    CHECK(img->Pixels.size() == static_cast<size_t>(size.Width * size.Height * 4));
    const auto points = cornerPoints();
    for (size_t i = 0; i < points.size(); ++i) {
      const Rgb got = rgbaAt(*img, points[i].first, points[i].second);
      if (!(got == kCorners[i])) {
        std::printf("corner %zu at (%d,%d): %02x%02x%02x\n", i, points[i].first, points[i].second, got.R, got.G, got.B);
      }
      CHECK(got == kCorners[i]);
    }
    CHECK(rgbaAt(*img, kLeft + kWidth / 2, kTop + kHeight / 2) == kBody);
    CHECK(rgbaAt(*img, kLeft + kCorner, kTop + kCorner) == kBody);
    CHECK(!(rgbaAt(*img, kLeft - 1, kTop) == kCorners[0]));
    CHECK(!(rgbaAt(*img, kLeft + kWidth, kTop + kHeight - 1) == kCorners[3]));
    bool opaque = true;
    for (size_t i = 3; i < img->Pixels.size(); i += 4) opaque = opaque && img->Pixels[i] == 0xFF;
    CHECK(opaque);
  }

  // The frame path's capture: the same picture, blue first.
  auto frame = desktop->captureFrame();
  CHECK(frame.has_value());
  if (frame) {
    CHECK(frame->Order == PixelOrder::BGRX);
    const uint8_t* p = frame->Pixels.data() + kTop * frame->Stride + (kLeft + kWidth - 1) * 4;
    CHECK(p[0] == kCorners[1].B && p[1] == kCorners[1].G && p[2] == kCorners[1].R);
  }

  // A part of the screen, as the frame path takes another monitor: the
  // window's top-right corner square lands at the part's top-left.
  const farlook::platform::Rectangle part{{kLeft + kWidth - kCorner, kTop}, {kLeft + kWidth + 20, kTop + 40}};
  auto area = desktop->captureArea(part);
  CHECK(area.has_value());
  if (area) {
    CHECK(area->Order == PixelOrder::BGRX);
    CHECK(area->width() == kCorner + 20 && area->height() == 40);
    const auto bgr = [&](int x, int y) {
      const uint8_t* q = area->Pixels.data() + y * area->Stride + x * 4;
      return Rgb{q[2], q[1], q[0]};
    };
    CHECK(bgr(0, 0) == kCorners[1]);
    CHECK(bgr(kCorner - 1, kCorner - 1) == kCorners[1]);
    CHECK(bgr(0, kCorner) == kBody);
    CHECK(!(bgr(kCorner, 0) == kCorners[1]));
  }

  // The table itself, as the capture code sees it.
  const auto& procs = farlook::platform::windows::systemProcs();
  CHECK(static_cast<int>(procs.GetSystemMetrics(farlook::platform::windows::kSmCxScreen)) ==
        GetSystemMetrics(SM_CXSCREEN));

  DestroyWindow(hwnd);
  std::printf("%d failed check(s)\n", failures);
  return std::min(failures, 100);
}
