#pragma once
#include <array>
#include <chrono>
#include <stop_token>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/codec/jpeg.h"
#include "host/codec/rate_control.h"
#include "host/sessions/registry.h"
#include "host/codec/video_encoder.h"
#include "platform/desktop.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {

struct FrameSettings {
  int64_t FPS = 15;
  int64_t Quality = 62;
  int64_t MaxWidth = 1280;

  bool operator==(const FrameSettings&) const = default;
};

// What the users of the video sessions that share one encoder chose, as caps
// on its picture: the narrowest width, the lowest rate and quality of them,
// within the host's settings.
FrameSettings videoCaps(const FrameSettings& host, const std::vector<FrameOptions>& asked);
// The bitrate a quality below the host's allows a video of width x height at
// fps: the default for that picture scaled by quality over the host's
// quality, never below the video floor; no cap (UINT32_MAX) at the host's.
uint32_t videoQualityCapKbps(const FrameSettings& host, const FrameSettings& caps, int64_t width, int64_t height);

// The settings one session is served with: its user's choice (frame_options
// "max_width", "quality", "fps"; 0 is no choice) within the host's own, the
// host's rate counted from 1 and its quality within 1-100.
FrameSettings sessionSettings(const FrameSettings& host, const FrameOptions& asked);

// While every channel of a kind is limited below its last full frame, the
// full frame is made again once in this many ticks only.
inline constexpr int kFullFrameProbeTicks = 30;

// A channel with this many bytes or more waiting is passed over.
inline constexpr uint64_t kBackPressureLimit = 524288;

// A changes-only controller is sent the picture at least this often, changed
// or not: the frames channel drops what it loses, so a lost frame must not
// leave a stale picture for long.
inline constexpr std::chrono::milliseconds kChangesOnlyRefresh{1000};

// One second divided by the frame rate (a rate below 1 counts as 1),
// truncating; never below 1 ms, so a rate above 1000 ticks every millisecond.
std::chrono::nanoseconds frameInterval(int64_t fps);

// Ticks at whole multiples of the interval from the start, holding at most
// one pending tick: ticks that fall due while a pass is running merge into
// one, delivered at once, and the next ones keep the original schedule.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, std::chrono::nanoseconds interval);

  // Consumes the next tick and returns when it is due: now itself when a
  // tick fell due since the last one was consumed, else the next multiple.
  Clock::time_point next(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds interval_;
  int64_t consumed_ = 0;  // index of the last multiple handed out
};

// One frames channel picked on a tick, with its session (null for entries
// without one, which are served the plain stream).
struct Target {
  std::shared_ptr<webrtc::DataChannel> Channel;
  std::shared_ptr<SessionState> Session;
};

// A session on the video road this tick, and the codec it takes.
struct VideoTarget {
  std::shared_ptr<VideoRoad> Road;
  std::shared_ptr<SessionState> Session;
  VideoCodec Codec = VideoCodec::VP8;
};

// The frames channels that can take a frame now, picked under the read lock:
// an entry with a channel, open, and below the back-pressure limit, tested in
// that order. With `video`, the sessions whose video road is active go there
// instead: they take no JPEG frames.
std::vector<Target> pickTargets(Registry& registry, std::vector<VideoTarget>* video = nullptr);

// The picture of the pointer kind: the capture narrowed to maxWidth with the
// pointer drawn in, the same pixels as drawing it on the capture and
// narrowing that. The capture is never written: the pointer goes onto the
// narrowed picture, or, when nothing is narrowed, onto a copy in `buffer`,
// which is reused while nobody else holds it. Null when narrowing fails.
std::shared_ptr<const platform::RGBAImage> pointerPicture(const std::shared_ptr<const platform::RGBAImage>& captured,
                                                          const platform::CursorImage& cursor, int64_t maxWidth,
                                                          std::shared_ptr<platform::RGBAImage>& buffer);

// A 64-bit digest of the pixels of an image (its rows, not the padding
// between them), for telling a changed picture from the same one again.
uint64_t imageDigest(const platform::RGBAImage& image);

// The stream of one kind of picture: the plain screen, or the screen with the
// pointer drawn in. Each kind numbers and encodes its own pictures.
struct PictureStream {
  // The picture of the last capture, numbered: it goes up when the picture
  // is known or suspected to differ from the one before. 0: nothing yet.
  // Numbers come from one counter for all kinds, so a session that changes
  // kind never takes a picture of the other kind for the one it was sent.
  uint64_t Version = 0;
  std::optional<uint64_t> Digest;  // of the last capture, when it was taken
  // A frame made of picture Version, with the settings it was made with;
  // Limit is 0 for the full frame, else the message size it was cut for.
  struct Made {
    webrtc::SharedBytes Bytes;
    uint64_t Version = 0;
    int64_t Quality = 0;
    int64_t MaxWidth = 0;
    uint64_t Limit = 0;
  };
  Made Full, Reduced;
  // The frames made at the levels of sessions served their own level
  // (adaptive, or a choice below the host's), for Full's picture: a still
  // screen refreshes them with these, as it does the others with Full.
  std::vector<std::pair<JpegLevel, Made>> Levels;
  // The step of the reduction ladder that fitted last time: the next
  // reduction starts there rather than from the top.
  size_t ReductionStep = 0;
  // The size of the last full frame, and the ticks since one was made while
  // no recipient could have taken it (it is made again now and then, as the
  // picture may have become smaller).
  size_t FullSize = 0;
  int FullSkipped = 0;
  // A capture failed, or one this kind did not take in may have seen a
  // change: the platform's "unchanged" no longer says anything about the
  // picture this kind has.
  bool Stale = false;
  // The pointer the last picture of the pointer kind was drawn with.
  struct Pointer {
    int64_t X = 0, Y = 0;
    uint64_t Shape = 0;
    bool Shown = false;
    bool operator==(const Pointer&) const = default;
  };
  std::optional<Pointer> DrawnPointer;
  // The picture the pointer was drawn on when nothing was narrowed, kept so
  // that a tick copies into memory it already has.
  std::shared_ptr<platform::RGBAImage> PointerBuffer;
};

// VP9 gives the better picture for its bytes (4 dB more than VP8 on the
// scrolling scene at the same rate) but takes about twice VP8's time a frame,
// so it is kept only where it holds the frame rate on this machine: the
// median wall time of its last kEncodeWindow inter frames, conversion
// included, at most half the frame interval (the rest of the tick is for the
// capture, the JPEG sessions and the sending). Beyond that its sessions go
// VP8, where their answer kept VP8, while the picture keeps its size.
inline constexpr size_t kEncodeWindow = 15;

// The wall time of a stream's last inter-frame encodes.
class EncodeTimes {
 public:
  void add(std::chrono::nanoseconds took);
  // The median of the last kEncodeWindow, once there are that many.
  std::optional<std::chrono::nanoseconds> median() const;

 private:
  std::vector<std::chrono::nanoseconds> last_;  // a ring of kEncodeWindow
  size_t next_ = 0;
};

// False once the times show encodes of more than half the frame interval.
bool keepsFrameRate(const EncodeTimes& times, int64_t fps);

// One encoder, shared by every video session of one codec and pointer kind,
// at the picture and rate of the slowest of them.
struct VideoStream {
  std::unique_ptr<VideoEncoder> Encoder;
  uint32_t Kbps = 0;                                             // what the encoder was last set to
  int FPS = 0;                                                   // the frame rate of its picture; 0: the host's
  std::optional<std::chrono::steady_clock::time_point> NextDue;  // of its next frame
  bool PendingChange = false;      // the screen changed on a tick its frame rate passed over
  std::optional<uint64_t> Digest;  // of the last picture encoded, when it was taken
  std::optional<PictureStream::Pointer> DrawnPointer;
  std::shared_ptr<platform::RGBAImage> PointerBuffer;
  EncodeTimes Times;
  bool TooSlow = false;  // VP9 only: does not hold the frame rate at this size
};
struct VideoStreamKey {
  VideoCodec Codec = VideoCodec::VP8;
  bool Pointer = false;  // drawn in
  bool Own = false;      // the encoder of the one session far slower than the others
  auto operator<=>(const VideoStreamKey&) const = default;
};

// The streams of a monitor other than the primary one, while somebody
// watches it: its own pictures and encoders, as the primary's below.
struct MonitorStreams {
  PictureStream Plain;
  PictureStream WithPointer;
  std::map<VideoStreamKey, VideoStream> Video;
  std::chrono::steady_clock::time_point LastUsed{};
};
// A monitor's place (Min.X, Min.Y, Max.X, Max.Y): a new layout is new streams.
using AreaKey = std::array<int64_t, 4>;

// Streams of a monitor nobody has watched for this long are let go.
inline constexpr std::chrono::seconds kIdleMonitorStreams{10};
// How long the loop keeps the desktop's list of monitors before asking again.
inline constexpr std::chrono::seconds kMonitorListMaxAge{1};

// The part of whole (a capture's own coordinates) as an image that shares
// whole's pixels and keeps it alive; whole itself when part is all of it;
// null when part is empty or not inside.
std::shared_ptr<const platform::RGBAImage> cropImage(const std::shared_ptr<const platform::RGBAImage>& whole,
                                                     const platform::Rectangle& part);

// What the loop carries from tick to tick besides the schedule.
struct FrameLoopState {
  JpegEncoder Encoder;
  uint64_t LastVersion = 0;   // the counter behind every PictureStream::Version
  PictureStream Plain;        // for controllers that did not ask for the pointer
  PictureStream WithPointer;  // for those that did
  std::map<VideoStreamKey, VideoStream> Video;
  // The primary's streams are the three above; other monitors' are here.
  std::map<AreaKey, MonitorStreams> Monitors;
  // The desktop's monitors, asked only while a session chose one.
  std::vector<platform::Monitor> MonitorList;
  std::optional<std::chrono::steady_clock::time_point> MonitorListAt;
  // The session that has an encoder of its own, while it has one.
  std::weak_ptr<VideoRoad> OwnRoad;
  // Makes the video encoders; makeVideoEncoder when empty.
  std::function<std::unique_ptr<VideoEncoder>(const VideoEncoderSettings&)> MakeVideoEncoder;
  // Times the video encodes; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> EncodeClock;
  // Counters, for tests and benchmarks.
  int64_t Captures = 0;
  int64_t Encodes = 0;
  int64_t VideoEncodes = 0;
};

enum class TickResult {
  NoTarget,       // no channel can take a frame
  NothingToSend,  // channels could, but none needs this picture
  NoImage,
  EncodeFailed,
  Sent,
};

// One tick at time now: pick, decide who needs a frame, capture, narrow and
// encode only if somebody does, make a smaller frame for the channels whose
// maximum message size the frame exceeds, and send. Send results are used
// only for the bookkeeping of what each session was last sent.
TickResult tickOnce(const FrameSettings& settings, Registry& registry, platform::Desktop& desktop,
                    FrameLoopState& state, std::chrono::steady_clock::time_point now);

// Streams the screen to every open, unblocked frames channel, until stop is
// requested (never, without a stop source).
void frameLoop(const FrameSettings& settings, Registry& registry, platform::Desktop& desktop,
               std::stop_token stop = {});

}  // namespace farlook::host
