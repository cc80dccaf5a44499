// Capture of the primary monitor of an X display. The picture comes through
// MIT-SHM into one shared segment kept from frame to frame (made again when the
// size changes), or through XGetImage when the server has no MIT-SHM. The
// connection is private to this object; a display that cannot be opened or
// goes away yields no image, and the next call after a short pause connects
// again.
#include "platform/x11/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/pixels.h"
#include "platform/x11/x11_connection.h"

namespace farlook::platform::x11 {

namespace {

// Pause between attempts to open a display that is not there.
constexpr auto kReconnectPause = std::chrono::milliseconds(250);

struct Region {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
};

// 32 bits per pixel, 8 bits per channel, red in the high byte, stored
// little-endian: the bytes are blue, green, red, padding.
bool isNativeBGRX(const XImage* im) {
  return im->bits_per_pixel == 32 && im->byte_order == LSBFirst && im->red_mask == 0xFF0000 &&
         im->green_mask == 0xFF00 && im->blue_mask == 0xFF;
}

// A channel of a pixel value, widened or narrowed to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  const unsigned long v = (pixel & mask) >> shift;
  return static_cast<uint8_t>(v * 255 / max);
}

void copyBGRX(const XImage* im, RGBAImage& out) {
  const size_t row = static_cast<size_t>(im->width) * 4;
  const auto* src = reinterpret_cast<const uint8_t*>(im->data);
  if (static_cast<size_t>(im->bytes_per_line) == row) {
    std::memcpy(out.Pixels.data(), src, row * static_cast<size_t>(im->height));
    return;
  }
  for (int y = 0; y < im->height; ++y) {
    std::memcpy(out.Pixels.data() + row * static_cast<size_t>(y), src + static_cast<size_t>(y) * im->bytes_per_line,
                row);
  }
}

void convertBGRXToRGBA(const XImage* im, RGBAImage& out) {
  const size_t width = static_cast<size_t>(im->width);
  for (int y = 0; y < im->height; ++y) {
    platform::bgrxToRGBA(reinterpret_cast<const uint8_t*>(im->data) + static_cast<size_t>(y) * im->bytes_per_line,
                         out.Pixels.data() + static_cast<size_t>(y) * width * 4, width);
  }
}

// Any other visual format: slow, but only servers of unusual depth take it.
void convertAnyToRGBA(XImage* im, RGBAImage& out) {
  for (int y = 0; y < im->height; ++y) {
    uint8_t* dst = out.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(im->width) * 4;
    for (int x = 0; x < im->width; ++x) {
      const unsigned long p = XGetPixel(im, x, y);
      dst[x * 4 + 0] = channel(p, im->red_mask);
      dst[x * 4 + 1] = channel(p, im->green_mask);
      dst[x * 4 + 2] = channel(p, im->blue_mask);
      dst[x * 4 + 3] = 0xFF;
    }
  }
}

RGBAImage toImage(XImage* im, PixelOrder want) {
  RGBAImage out;
  out.Bounds = {{0, 0}, {im->width, im->height}};
  out.Stride = static_cast<int64_t>(im->width) * 4;
  out.Pixels.resize(static_cast<size_t>(out.Stride) * static_cast<size_t>(im->height));
  if (!isNativeBGRX(im)) {
    convertAnyToRGBA(im, out);
    out.Order = PixelOrder::RGBA;
  } else if (want == PixelOrder::BGRX) {
    copyBGRX(im, out);
    out.Order = PixelOrder::BGRX;
  } else {
    convertBGRXToRGBA(im, out);
    out.Order = PixelOrder::RGBA;
  }
  return out;
}

}  // namespace

// One shared-memory segment that the server writes the screen into. Frames
// handed out by captureFrame point into it and hold it: the mapping stays until
// the last of them is gone, and the capture writes only into segments that
// nobody else holds. Tearing it down makes no X call, so the last holder may
// drop it on any thread, after the connection is closed.
struct Segment {
  XImage* Image = nullptr;
  XShmSegmentInfo Info{};

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (Image != nullptr) {
      Image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(Image);
    }
    if (Info.shmaddr != nullptr) shmdt(Info.shmaddr);
  }
};

// Segments kept at once: the frame loop needs one, a caller that keeps a
// frame while taking the next needs two. Beyond that a capture is read
// through XGetImage into a buffer of its own.
constexpr size_t kMaxSegments = 3;

// How long the frame capture trusts its remembered region without asking the
// server again. Size and monitor changes reach it as events at once; this only
// bounds the damage of a change that announced itself some other way.
constexpr auto kRegionMaxAge = std::chrono::seconds(1);

struct X11Capture::Impl {
  std::mutex Mu;
  XConnection Conn{kReconnectPause};
  Display* Dpy = nullptr;
  Window Root = 0;
  Visual* Vis = nullptr;
  int Depth = 0;
  bool HaveShm = false;
  bool HaveMonitors = false;
  bool HaveXFixes = false;  // the pointer's image can be asked for
  int RandrEventBase = 0;
  // The root window's damage, when the server has the extension: it tells
  // whether anything was drawn since the last frame without a capture.
  Damage RootDamage = 0;
  int DamageEventBase = 0;
  bool Damaged = true;        // drawn since the last frame capture (or not known)
  bool RegionEvents = false;  // a size or monitor change not yet acted on
  // All attached to the server, all of one size.
  std::vector<std::shared_ptr<Segment>> Segments;
  // The region the last query gave, for the frame capture, and the root
  // window's size then.
  std::optional<Region> Known;
  int RootW = 0, RootH = 0;
  std::chrono::steady_clock::time_point KnownAt{};

  ~Impl() { disconnect(); }

  // True with a live connection, opening one if the pause has passed.
  bool ensureConnected() {
    if (Dpy != nullptr && Conn.lost()) disconnect();
    if (Dpy != nullptr) return true;
    return connect();
  }

  bool connect() {
    Display* dpy = Conn.open();
    if (dpy == nullptr) return false;
    Dpy = dpy;
    const int screen = DefaultScreen(dpy);
    Root = RootWindow(dpy, screen);
    Vis = DefaultVisual(dpy, screen);
    Depth = DefaultDepth(dpy, screen);
    HaveShm = XShmQueryExtension(dpy) == True;
    int errorBase = 0, major = 0, minor = 0;
    const bool haveRandr = XRRQueryExtension(dpy, &RandrEventBase, &errorBase) == True;
    HaveMonitors = haveRandr && XRRQueryVersion(dpy, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    // The root's ConfigureNotify comes with every size change and with every
    // monitor set or deleted; RandR's own events with mode and output changes.
    XSelectInput(dpy, Root, StructureNotifyMask);
    if (haveRandr)
      XRRSelectInput(dpy, Root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // One notice each time the damage goes from empty to not empty; the frame
    // capture empties it, so a still screen sends nothing at all.
    int damageError = 0, damageMajor = 0, damageMinor = 0;
    RootDamage = 0;
    if (XDamageQueryExtension(dpy, &DamageEventBase, &damageError) &&
        XDamageQueryVersion(dpy, &damageMajor, &damageMinor)) {
      RootDamage = XDamageCreate(dpy, Root, XDamageReportNonEmpty);
    }
    int fixesEvent = 0, fixesError = 0, fixesMajor = 0, fixesMinor = 0;
    HaveXFixes = XFixesQueryExtension(dpy, &fixesEvent, &fixesError) &&
                 XFixesQueryVersion(dpy, &fixesMajor, &fixesMinor) && fixesMajor >= 1;
    // RandR answers the selection with a notice of its own when the screen
    // changed since it was last asked: read it now, the region is asked
    // afresh anyway.
    XSync(dpy, False);
    takeEvents();
    Damaged = true;
    RegionEvents = false;
    Known.reset();
    if (Conn.lost()) {
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    if (Dpy == nullptr) return;
    dropSegments();
    if (RootDamage != 0 && !Conn.lost()) XDamageDestroy(Dpy, RootDamage);
    RootDamage = 0;
    Conn.close();
    Dpy = nullptr;
    Known.reset();
  }

  // Reads the events that have arrived and notes what they say: a change
  // of the region (RegionEvents) or drawing (Damaged). Nothing blocks: only
  // what is already here is read.
  void takeEvents() {
    while (!Conn.lost() && XPending(Dpy) > 0) {
      XEvent event;
      XNextEvent(Dpy, &event);
      if (event.type == ConfigureNotify ||
          (RandrEventBase != 0 &&
           (event.type == RandrEventBase + RRScreenChangeNotify || event.type == RandrEventBase + RRNotify))) {
        RegionEvents = true;
      } else if (RootDamage != 0 && event.type == DamageEventBase + XDamageNotify) {
        Damaged = true;
      }
    }
  }

  ScreenChange changed() {
    if (Dpy == nullptr || RootDamage == 0) return ScreenChange::Unknown;
    takeEvents();
    if (Conn.lost()) {
      lost();
      return ScreenChange::Unknown;
    }
    return Damaged || RegionEvents ? ScreenChange::Changed : ScreenChange::Unchanged;
  }

  // The primary monitor, or the whole root window when none is primary;
  // always inside the root window. Asks the server (two round trips).
  std::optional<Region> primaryRegion() {
    // Events that this answer supersedes; read here too, so that they do not
    // pile up when only the size and the RGBA capture are asked for.
    takeEvents();
    RegionEvents = false;
    Window rootReturn = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(Dpy, Root, &rootReturn, &x, &y, &w, &h, &border, &depth) || Conn.lost()) return std::nullopt;
    Region r{0, 0, static_cast<int>(w), static_cast<int>(h)};
    RootW = static_cast<int>(w);
    RootH = static_cast<int>(h);
    if (HaveMonitors) {
      int n = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(Dpy, Root, True, &n);
      if (Conn.lost()) return std::nullopt;
      for (int i = 0; monitors != nullptr && i < n; ++i) {
        if (!monitors[i].primary) continue;
        const int x0 = std::max(0, monitors[i].x);
        const int y0 = std::max(0, monitors[i].y);
        const int x1 = std::min(static_cast<int>(w), monitors[i].x + monitors[i].width);
        const int y1 = std::min(static_cast<int>(h), monitors[i].y + monitors[i].height);
        r = Region{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
        break;
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
    }
    Known = r;
    KnownAt = std::chrono::steady_clock::now();
    return r;
  }

  // The region for the frame loop: the remembered one while no event says it
  // changed, so that a frame costs a single round trip.
  std::optional<Region> frameRegion() {
    takeEvents();
    const bool changed = RegionEvents;
    if (Conn.lost()) return std::nullopt;
    if (!changed && Known && std::chrono::steady_clock::now() - KnownAt < kRegionMaxAge) return Known;
    return primaryRegion();
  }

  void dropSegments() {
    for (const auto& segment : Segments) {
      if (!Conn.lost()) XShmDetach(Dpy, &segment->Info);
    }
    Segments.clear();
  }

  std::shared_ptr<Segment> makeSegment(int w, int h) {
    auto segment = std::make_shared<Segment>();
    XImage* im = XShmCreateImage(Dpy, Vis, static_cast<unsigned>(Depth), ZPixmap, nullptr, &segment->Info,
                                 static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (im == nullptr) return nullptr;
    const size_t bytes = static_cast<size_t>(im->bytes_per_line) * static_cast<size_t>(im->height);
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      XDestroyImage(im);
      return nullptr;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      XDestroyImage(im);
      return nullptr;
    }
    segment->Image = im;
    segment->Info.shmid = id;
    segment->Info.shmaddr = im->data = static_cast<char*>(addr);
    segment->Info.readOnly = False;
    Conn.clearRefused();
    const Status attached = XShmAttach(Dpy, &segment->Info);
    XSync(Dpy, False);
    // Marked for removal now, so the segment goes with its last user even if
    // this process dies without cleaning up.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached || Conn.refused() || Conn.lost()) return nullptr;
    return segment;
  }

  // A segment of the region's size that nobody else holds, made if need be;
  // null when all are taken or the server cannot attach one (then HaveShm
  // drops, and XGetImage serves the rest of the connection: another host or
  // another IPC namespace).
  std::shared_ptr<Segment> freeSegment(const Region& region) {
    if (!Segments.empty() &&
        (Segments.front()->Image->width != region.W || Segments.front()->Image->height != region.H)) {
      dropSegments();
    }
    // A count of one is the pool's own reference: no frame holds it, and none
    // can take it from another thread, since only the pool hands it out.
    for (const auto& segment : Segments) {
      if (segment.use_count() == 1) return segment;
    }
    if (Segments.size() >= kMaxSegments) return nullptr;
    auto segment = makeSegment(region.W, region.H);
    if (!segment) {
      if (!Conn.lost()) HaveShm = false;
      return nullptr;
    }
    Segments.push_back(segment);
    return segment;
  }

  // The frame capture's region for an area placed against the primary
  // monitor: nothing when it is empty or reaches outside the root window.
  std::optional<Region> areaRegion(const Rectangle& area) {
    const auto primary = frameRegion();
    if (!primary) return std::nullopt;
    const int64_t x = area.Min.X + primary->X, y = area.Min.Y + primary->Y;
    const int64_t w = area.Max.X - area.Min.X, h = area.Max.Y - area.Min.Y;
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > RootW || y + h > RootH) return std::nullopt;
    return Region{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
  }

  // lend: the frame may point into the segment instead of being copied out.
  // area: a part of the desktop instead of the primary monitor (frames only).
  std::optional<RGBAImage> grab(PixelOrder order, bool lend, const Rectangle* area = nullptr) {
    if (!ensureConnected()) return std::nullopt;
    const auto region = area != nullptr ? areaRegion(*area) : lend ? frameRegion() : primaryRegion();
    if (!region || region->W <= 0 || region->H <= 0) return lost();
    if (lend && RootDamage != 0) {
      // Emptied before the picture is taken: whatever is drawn from here on
      // is announced again, at worst as one frame more than needed.
      XDamageSubtract(Dpy, RootDamage, 0, 0);
      Damaged = false;
    }
    if (HaveShm) {
      if (auto segment = freeSegment(*region)) return grabShm(std::move(segment), *region, order, lend);
      if (Conn.lost()) return lost();
    }
    Conn.clearRefused();
    XImage* im = XGetImage(Dpy, Root, region->X, region->Y, static_cast<unsigned>(region->W),
                           static_cast<unsigned>(region->H), AllPlanes, ZPixmap);
    if (im == nullptr || Conn.refused() || Conn.lost()) {
      if (im != nullptr) XDestroyImage(im);
      Known.reset();
      return lost();
    }
    RGBAImage out = toImage(im, order);
    XDestroyImage(im);
    return out;
  }

  std::optional<RGBAImage> grabShm(std::shared_ptr<Segment> segment, const Region& region, PixelOrder order,
                                   bool lend) {
    Conn.clearRefused();
    const Bool ok = XShmGetImage(Dpy, Root, segment->Image, region.X, region.Y, AllPlanes);
    if (!ok || Conn.refused() || Conn.lost()) {
      // Most likely the screen shrank under a remembered region.
      Known.reset();
      return lost();
    }
    XImage* im = segment->Image;
    if (!lend || order != PixelOrder::BGRX || !isNativeBGRX(im)) return toImage(im, order);
    RGBAImage out;
    out.Bounds = {{0, 0}, {im->width, im->height}};
    out.Stride = im->bytes_per_line;
    out.Order = PixelOrder::BGRX;
    out.LentSize = static_cast<size_t>(im->bytes_per_line) * static_cast<size_t>(im->height);
    out.Lent = std::shared_ptr<const uint8_t>(std::move(segment), reinterpret_cast<const uint8_t*>(im->data));
    return out;
  }

  // No image this time; a broken connection is dropped so the next call
  // reconnects.
  std::optional<RGBAImage> lost() {
    if (Conn.lost()) disconnect();
    return std::nullopt;
  }

  // The pointer's image from XFixes, placed on the primary monitor.
  std::optional<CursorImage> pointer() {
    if (!ensureConnected() || !HaveXFixes) return std::nullopt;
    std::optional<Region> r = Known;
    if (!r) r = region();
    if (!r) return std::nullopt;
    XFixesCursorImage* im = XFixesGetCursorImage(Dpy);
    if (Conn.lost()) {
      lost();
      return std::nullopt;
    }
    if (im == nullptr) return std::nullopt;
    CursorImage out;
    out.Position = {int64_t{im->x} - r->X, int64_t{im->y} - r->Y};
    out.Hotspot = {im->xhot, im->yhot};
    out.Width = im->width;
    out.Height = im->height;
    out.Shape = im->cursor_serial;
    // Xlib hands the 32-bit pixels out as longs.
    auto pixels = std::make_shared<std::vector<uint32_t>>(size_t{im->width} * im->height);
    for (size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = static_cast<uint32_t>(im->pixels[i]);
    out.Pixels = std::move(pixels);
    XFree(im);
    return out;
  }

  // Every RandR monitor, placed against the primary one; the whole root
  // window alone when the server has no monitors to tell of.
  std::vector<Monitor> listMonitors() {
    const auto primary = region();
    if (!primary) return {};
    std::vector<Monitor> out;
    if (HaveMonitors) {
      int n = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(Dpy, Root, True, &n);
      if (Conn.lost()) {
        lost();
        return {};
      }
      for (int i = 0; monitors != nullptr && i < n; ++i) {
        Monitor m;
        m.Index = i;
        if (char* name = monitors[i].name != None ? XGetAtomName(Dpy, monitors[i].name) : nullptr) {
          m.Name = name;
          XFree(name);
        }
        m.Bounds = {{int64_t{monitors[i].x} - primary->X, int64_t{monitors[i].y} - primary->Y},
                    {int64_t{monitors[i].x} + monitors[i].width - primary->X,
                     int64_t{monitors[i].y} + monitors[i].height - primary->Y}};
        m.Primary = monitors[i].primary != 0;
        out.push_back(std::move(m));
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
      if (Conn.lost()) {
        lost();
        return {};
      }
      // None primary: the capture shows the whole root, which is no monitor.
      if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.Primary; })) out.clear();
    }
    if (out.empty()) out.push_back(Monitor{0, "", {{0, 0}, {primary->W, primary->H}}, true});
    return out;
  }

  std::optional<Region> region() {
    if (!ensureConnected()) return std::nullopt;
    auto r = primaryRegion();
    if (!r) lost();
    return r;
  }
};

X11Capture::X11Capture() : impl_(std::make_unique<Impl>()) {}
X11Capture::~X11Capture() = default;

ScreenSize X11Capture::screenSize() {
  std::lock_guard lock(impl_->Mu);
  const auto r = impl_->region();
  if (!r) return {};
  return {r->W, r->H};
}

Rectangle X11Capture::screenBounds() {
  std::lock_guard lock(impl_->Mu);
  const auto r = impl_->region();
  if (!r) return {};
  return {{r->X, r->Y}, {int64_t{r->X} + r->W, int64_t{r->Y} + r->H}};
}

std::vector<Monitor> X11Capture::monitors() {
  std::lock_guard lock(impl_->Mu);
  return impl_->listMonitors();
}

std::optional<RGBAImage> X11Capture::captureScreen() {
  std::lock_guard lock(impl_->Mu);
  return impl_->grab(PixelOrder::RGBA, false);
}

ScreenChange X11Capture::screenChanged() {
  std::lock_guard lock(impl_->Mu);
  return impl_->changed();
}

std::optional<CursorImage> X11Capture::cursor() {
  std::lock_guard lock(impl_->Mu);
  return impl_->pointer();
}

std::optional<RGBAImage> X11Capture::captureFrame() {
  std::lock_guard lock(impl_->Mu);
  return impl_->grab(PixelOrder::BGRX, true);
}

std::optional<RGBAImage> X11Capture::captureArea(const Rectangle& area) {
  std::lock_guard lock(impl_->Mu);
  return impl_->grab(PixelOrder::BGRX, true, &area);
}

}  // namespace farlook::platform::x11
