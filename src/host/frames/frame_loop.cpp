#include "host/frames/frame_loop.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "common/base/log.h"
#include "common/base/stoppable_sleep.h"
#include "host/codec/scale.h"
#include "common/base/repeat_filter.h"
#include "host/frames/video_road.h"

namespace farlook::host {

namespace {

using Clock = std::chrono::steady_clock;
using platform::RGBAImage;
using platform::ScreenChange;

// What one target of a tick is owed.
struct Wants {
  bool ChangesOnly = false;
  bool Due = false;  // changes-only, but never sent anything or due for its refresh
};

// A changes-only channel needs picture `version` when it was never sent one,
// when its refresh is due, or when it last got another picture.
bool needs(const Target& t, const Wants& w, uint64_t version) {
  return !w.ChangesOnly || w.Due || t.Session->lastSentVersion() != version;
}

// Due when waiting for the next tick would take it past the refresh period.
bool refreshDue(const SessionState& s, Clock::time_point now, std::chrono::nanoseconds interval) {
  return now - s.lastSentAt() + interval / 2 >= kChangesOnlyRefresh;
}

bool madeOf(const PictureStream::Made& m, uint64_t version, const FrameSettings& settings) {
  return m.Bytes && m.Version == version && m.Quality == settings.Quality && m.MaxWidth == settings.MaxWidth;
}

webrtc::SharedBytes copyOut(const JpegEncoder& encoder) {
  const auto bytes = encoder.bytes();
  return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

struct Step {
  int64_t Quality;
  int64_t Width;
  bool operator==(const Step&) const = default;
};

// Lower quality first, then narrower; every step smaller than the one before.
std::vector<Step> reductionLadder(int64_t quality, int64_t width) {
  const int64_t q = clampJpegQuality(quality);
  const int64_t low = std::min<int64_t>(q, 30);
  const Step candidates[] = {{std::min<int64_t>(q, 50), width},
                             {low, width},
                             {low, width * 3 / 4},
                             {low, width / 2},
                             {low, width * 3 / 8},
                             {low, width / 4}};
  std::vector<Step> ladder;
  for (const Step& s : candidates) {
    if (s.Width < 1 || s == Step{q, width}) continue;
    if (!ladder.empty() && ladder.back() == s) continue;
    ladder.push_back(s);
  }
  return ladder;
}

// The first step of the ladder whose frame fits limit, starting where the
// last reduction succeeded. When even the last step is too large, the frame
// of the last step: it still serves every channel whose limit it fits.
webrtc::SharedBytes reduce(const std::shared_ptr<const RGBAImage>& image, const FrameSettings& settings,
                           FrameLoopState& state, PictureStream& stream, uint64_t limit) {
  const auto ladder = reductionLadder(settings.Quality, image->width());
  if (ladder.empty()) return nullptr;
  for (size_t i = std::min(stream.ReductionStep, ladder.size() - 1); i < ladder.size(); ++i) {
    const auto narrowed = scaleDown(image, ladder[i].Width);
    ++state.Encodes;
    if (!narrowed || !state.Encoder.encode(*narrowed, ladder[i].Quality)) return nullptr;
    const size_t size = state.Encoder.bytes().size();
    if (size > limit && i + 1 < ladder.size()) continue;
    // Well inside the limit: the next frame tries one step better.
    stream.ReductionStep = (i > 0 && size < limit / 2) ? i - 1 : i;
    return copyOut(state.Encoder);
  }
  return nullptr;
}

// The frame for one target: the full one if it fits, else the reduced one
// if there is one. Never larger than the target's limit.
webrtc::SharedBytes frameFor(uint64_t limit, const webrtc::SharedBytes& full, const webrtc::SharedBytes& reduced) {
  if (full && full->size() <= limit) return full;
  if (reduced && reduced->size() <= limit) return reduced;
  return nullptr;
}

void logReduction(SessionState* session, uint64_t limit, size_t fullSize, const webrtc::SharedBytes& reduced) {
  if (session == nullptr || !session->firstReduction()) return;
  const std::string head = "Frames for controller " + session->id() + " exceed its maximum message size of " +
                           std::to_string(limit) + " bytes (" + std::to_string(fullSize) + " bytes): ";
  log::line(head + (reduced ? "sending smaller frames" : "even the smallest frame is larger, none sent"));
}

// A target served frames of its own level: adaptive, or with a choice of its
// user below the host's settings.
bool levelled(const Target& t, const FrameSettings& settings) {
  if (!t.Session) return false;
  const FrameOptions options = t.Session->options();
  return options.Adaptive || sessionSettings(settings, options) != sessionSettings(settings, FrameOptions{});
}

// Whether a frame may go out now at fps; counts it as sent. Due times, not
// the time since the last frame: 10 a second on a loop of 15 is two ticks in
// three, not one in two. One that fell far behind starts again from now
// rather than catching up in a burst.
bool paced(std::optional<Clock::time_point>& next, Clock::time_point now, int64_t fps) {
  const auto interval = frameInterval(fps);
  // A little slack, so a tick that comes early by a hair is not skipped.
  if (next && now < *next - interval / 10) return false;
  next = (!next || now - *next >= interval) ? now + interval : *next + interval;
  return true;
}

// What a levelled target is owed on this tick: a frame at a level, or none
// while its rate holds it back. Counts the frame as taken: asked once a tick.
std::optional<JpegLevel> levelFor(const Target& t, const FrameSettings& settings, Clock::time_point now) {
  const FrameSettings host = sessionSettings(settings, FrameOptions{});
  const FrameOptions options = t.Session->options();
  const FrameSettings bounds = sessionSettings(host, options);
  const JpegLevel level{bounds.Quality, bounds.MaxWidth, bounds.FPS};
  if (options.Adaptive) {
    auto& control = t.Session->backlog();
    auto& made = t.Session->backlogBounds();
    if (!control || made != level) {
      control.emplace(bounds.Quality, bounds.MaxWidth, bounds.FPS, now);
      made = level;
    }
    const JpegLevel before = control->level();
    const uint64_t backlog = t.Channel->bufferedAmount();
    control->onBacklog(now, backlog);
    if (const JpegLevel after = control->level(); after != before)
      log::line("Frames for controller " + t.Session->id() + ": quality " + std::to_string(after.Quality) + ", " +
                std::to_string(after.MaxWidth) + " wide, " + std::to_string(after.FPS) + " fps (" +
                std::to_string(backlog) + " bytes waiting)");
    if (!control->takeFrame(now)) return std::nullopt;
    return control->level();
  }
  if (bounds.FPS < host.FPS && !paced(t.Session->nextPacedFrame(), now, bounds.FPS)) return std::nullopt;
  return level;
}

// The levels of one tick's levelled targets (by index into the tick's
// targets), each asked once, and the frames made at them, each once.
using AskedLevels = std::map<size_t, std::optional<JpegLevel>>;
struct LevelFrames {
  const FrameSettings* Settings = nullptr;
  std::shared_ptr<const RGBAImage> Image;  // null: only the frames made already
  FrameLoopState* State = nullptr;
  AskedLevels Asked;
  std::vector<std::pair<JpegLevel, webrtc::SharedBytes>> Made;

  const std::optional<JpegLevel>& levelOf(size_t i, const Target& t, Clock::time_point now) {
    auto it = Asked.find(i);
    if (it == Asked.end()) it = Asked.emplace(i, levelFor(t, *Settings, now)).first;
    return it->second;
  }
};

// The frames a stream already has of its current picture, at levels.
std::vector<std::pair<JpegLevel, webrtc::SharedBytes>> madeLevels(const PictureStream& stream,
                                                                  const FrameSettings& settings) {
  std::vector<std::pair<JpegLevel, webrtc::SharedBytes>> out;
  for (const auto& [level, made] : stream.Levels)
    if (madeOf(made, stream.Version, settings)) out.emplace_back(level, made.Bytes);
  return out;
}

// The frame at a level: the full frame at the host's own level, else the one
// made at it already, else one made now from the image; null without one.
webrtc::SharedBytes frameAt(const JpegLevel& level, const webrtc::SharedBytes& full, LevelFrames& levels) {
  const FrameSettings host = sessionSettings(*levels.Settings, FrameOptions{});
  const bool fullWidth = host.MaxWidth < 0 || level.MaxWidth >= host.MaxWidth;
  if (level.Quality >= host.Quality && fullWidth) return full;
  for (const auto& [l, bytes] : levels.Made)
    if (l.Quality == level.Quality && l.MaxWidth == level.MaxWidth) return bytes;
  if (!levels.Image) return nullptr;
  const auto narrowed = scaleDown(levels.Image, level.MaxWidth);
  ++levels.State->Encodes;
  if (!narrowed || !levels.State->Encoder.encode(*narrowed, level.Quality)) return nullptr;
  auto bytes = copyOut(levels.State->Encoder);
  levels.Made.emplace_back(level, bytes);
  return bytes;
}

void sendAll(const std::vector<Target>& targets, const std::vector<size_t>& recipients, const webrtc::SharedBytes& full,
             const webrtc::SharedBytes& reduced, uint64_t version, Clock::time_point now,
             LevelFrames* levels = nullptr) {
  for (size_t i : recipients) {
    const Target& t = targets[i];
    const uint64_t limit = t.Channel->maxMessageSize();
    auto frame = frameFor(limit, full, reduced);
    bool ownLevel = false;  // smaller by the controller's choice or backlog, not by its limit
    if (levels && levelled(t, *levels->Settings)) {
      const auto& level = levels->levelOf(i, t, now);
      if (!level) continue;  // held back by its rate
      const auto chosen = frameAt(*level, full, *levels);
      if (chosen && chosen->size() <= limit) {
        frame = chosen;
        ownLevel = true;
      }
    }
    if (frame != full && !ownLevel) logReduction(t.Session.get(), limit, full ? full->size() : 0, frame);
    if (!frame) continue;
    if (t.Channel->send(frame) && t.Session) t.Session->markSent(version, now);
  }
}

}  // namespace

std::chrono::nanoseconds frameInterval(int64_t fps) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMinInterval = 1'000'000;
  const int64_t rate = fps < 1 ? 1 : fps;
  const int64_t ns = kSecond / rate;
  // No faster than once a millisecond: a huge rate would otherwise make an
  // idle host spin a whole core on its timer.
  return std::chrono::nanoseconds(ns < kMinInterval ? kMinInterval : ns);
}

FrameSettings sessionSettings(const FrameSettings& host, const FrameOptions& asked) {
  FrameSettings out;
  out.FPS = std::max<int64_t>(host.FPS, 1);
  if (asked.FPS > 0) out.FPS = std::min(out.FPS, asked.FPS);
  out.Quality = clampJpegQuality(host.Quality);
  if (asked.Quality > 0) out.Quality = std::min(out.Quality, asked.Quality);
  // A negative -max-width narrows nothing: the choice alone bounds the width.
  out.MaxWidth = host.MaxWidth;
  if (asked.MaxWidth > 0) out.MaxWidth = host.MaxWidth < 0 ? asked.MaxWidth : std::min(host.MaxWidth, asked.MaxWidth);
  return out;
}

FrameSettings videoCaps(const FrameSettings& host, const std::vector<FrameOptions>& asked) {
  FrameSettings caps = sessionSettings(host, FrameOptions{});
  for (const FrameOptions& o : asked) {
    const FrameSettings s = sessionSettings(host, o);
    caps.FPS = std::min(caps.FPS, s.FPS);
    caps.Quality = std::min(caps.Quality, s.Quality);
    if (s.MaxWidth >= 0 && (caps.MaxWidth < 0 || s.MaxWidth < caps.MaxWidth)) caps.MaxWidth = s.MaxWidth;
  }
  return caps;
}

uint32_t videoQualityCapKbps(const FrameSettings& host, const FrameSettings& caps, int64_t width, int64_t height) {
  const int64_t hostQuality = clampJpegQuality(host.Quality);
  if (caps.Quality >= hostQuality) return std::numeric_limits<uint32_t>::max();
  const uint64_t full = defaultVideoKbps(width, height, caps.FPS);
  return std::max<uint32_t>(kVideoFloorKbps, static_cast<uint32_t>(full * static_cast<uint64_t>(caps.Quality) /
                                                                   static_cast<uint64_t>(hostQuality)));
}

TickSchedule::TickSchedule(Clock::time_point start, std::chrono::nanoseconds interval)
    : start_(start), interval_(interval) {}

TickSchedule::Clock::time_point TickSchedule::next(Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  const int64_t due = elapsed.count() < 0 ? 0 : elapsed.count() / interval_.count();
  if (due > consumed_) {
    // Every multiple up to now is merged into this one tick.
    consumed_ = due;
    return now;
  }
  ++consumed_;
  return start_ + std::chrono::duration_cast<Clock::duration>(interval_ * consumed_);
}

std::vector<Target> pickTargets(Registry& registry, std::vector<VideoTarget>* video) {
  std::vector<Target> targets;
  std::shared_lock lock(registry.peersMu);
  for (const auto& [id, entry] : registry.peers) {
    if (!entry) continue;
    if (entry->Session && !entry->Session->maySee()) continue;  // not allowed in (yet)
    if (video && entry->Video) {
      if (const auto codec = entry->Video->activeCodec()) {
        video->push_back({entry->Video, entry->Session, *codec});
        continue;
      }
    }
    if (!entry->FramesDC) continue;
    const auto& dc = entry->FramesDC;
    if (dc->readyState() != webrtc::ReadyState::Open) continue;
    if (dc->bufferedAmount() >= kBackPressureLimit) continue;
    targets.push_back({dc, entry->Session});
  }
  return targets;
}

std::shared_ptr<const RGBAImage> pointerPicture(const std::shared_ptr<const RGBAImage>& captured,
                                                const platform::CursorImage& cursor, int64_t maxWidth,
                                                std::shared_ptr<RGBAImage>& buffer) {
  auto narrowed = scaleDown(captured, maxWidth);
  if (!narrowed) return nullptr;
  std::shared_ptr<RGBAImage> canvas;
  if (narrowed != captured && narrowed.use_count() == 1) {
    // Made for this kind alone just now, and not const when made.
    canvas = std::const_pointer_cast<RGBAImage>(narrowed);
  } else {
    if (!buffer || buffer.use_count() > 1) buffer = std::make_shared<RGBAImage>();
    const int64_t w = narrowed->width(), h = narrowed->height();
    const size_t row = static_cast<size_t>(std::max<int64_t>(w, 0)) * 4;
    buffer->Bounds = {{0, 0}, {w, h}};
    buffer->Stride = static_cast<int64_t>(row);
    buffer->Order = narrowed->Order;
    buffer->Lent.reset();
    buffer->LentSize = 0;
    buffer->Pixels.resize(row * static_cast<size_t>(std::max<int64_t>(h, 0)));
    const uint8_t* src = narrowed->pixels();
    for (int64_t y = 0; y < h && src != nullptr; ++y)
      std::memcpy(buffer->Pixels.data() + static_cast<size_t>(y) * row, src + y * narrowed->Stride, row);
    canvas = buffer;
  }
  platform::drawCursorOver(*canvas, cursor, captured->width(), captured->height());
  return canvas;
}

uint64_t imageDigest(const RGBAImage& image) {
  // Four independent multiply-rotate lanes over 8-byte words: a few bytes
  // per cycle, and any change of a pixel changes the digest but for chance.
  constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full;
  auto round = [](uint64_t acc, uint64_t v) {
    acc += v * kP2;
    acc = (acc << 31) | (acc >> 33);
    return acc * kP1;
  };
  uint64_t lane[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  const int64_t w = image.width(), h = image.height();
  const size_t row = static_cast<size_t>(w > 0 ? w : 0) * 4;
  const uint8_t* base = image.pixels();
  for (int64_t y = 0; y < h && base != nullptr; ++y) {
    const uint8_t* p = base + y * image.Stride;
    size_t i = 0;
    for (; i + 32 <= row; i += 32) {
      uint64_t v[4];
      std::memcpy(v, p + i, 32);
      for (int k = 0; k < 4; ++k) lane[k] = round(lane[k], v[k]);
    }
    for (; i + 4 <= row; i += 4) {
      uint32_t v;
      std::memcpy(&v, p + i, 4);
      lane[0] = round(lane[0], v);
    }
  }
  uint64_t d = static_cast<uint64_t>(w) * kP1 ^ static_cast<uint64_t>(h);
  for (uint64_t l : lane) d = round(d ^ l, l);
  return d;
}

namespace {

// The targets of one kind on one tick and what each is owed.
struct KindTick {
  PictureStream* Stream = nullptr;
  bool DrawPointer = false;
  std::vector<size_t> Members;  // indices into the tick's targets
  std::vector<Wants> Want;      // parallel to Members
  bool AnyPlain = false, AnyChangesOnly = false;
  ScreenChange Change = ScreenChange::Unknown;
  bool NeedsCapture = false;
  AskedLevels Asked;  // the levels asked before the capture, kept for it
};

std::vector<size_t> recipientsOf(const std::vector<Target>& targets, const KindTick& k, uint64_t version) {
  std::vector<size_t> out;
  for (size_t j = 0; j < k.Members.size(); ++j)
    if (needs(targets[k.Members[j]], k.Want[j], version)) out.push_back(k.Members[j]);
  return out;
}

// Numbers, encodes and sends the picture of one kind from this tick's capture.
TickResult serveKind(const FrameSettings& settings, const std::vector<Target>& targets, KindTick& k,
                     const std::shared_ptr<const RGBAImage>& captured,
                     const std::optional<platform::CursorImage>& cursor, FrameLoopState& state, Clock::time_point now) {
  PictureStream& stream = *k.Stream;
  const auto image = k.DrawPointer && cursor
                         ? pointerPicture(captured, *cursor, settings.MaxWidth, stream.PointerBuffer)
                         : scaleDown(captured, settings.MaxWidth);
  if (!image) {
    stream.Stale = true;
    return TickResult::EncodeFailed;
  }

  // Number the picture: the same one keeps its number.
  if (k.Change == ScreenChange::Unchanged && stream.Version != 0) {
    // nothing was drawn since the last capture
  } else if (k.Change == ScreenChange::Unknown && k.AnyChangesOnly) {
    const uint64_t digest = imageDigest(*image);
    if (stream.Version == 0 || stream.Digest != digest) stream.Version = ++state.LastVersion;
    stream.Digest = digest;
  } else {
    stream.Version = ++state.LastVersion;
    stream.Digest.reset();
  }
  stream.Stale = false;

  const auto recipients = recipientsOf(targets, k, stream.Version);
  if (recipients.empty()) return TickResult::NothingToSend;

  // A plain channel is sent a frame encoded on this tick, as it always was;
  // changes-only ones alone take the one already made of this picture.
  // When no recipient took the last full frame, none is likely to take this
  // one: it is not made, but now and then, in case the picture got smaller.
  const bool noneTakesFull = stream.FullSize > 0 && stream.FullSkipped + 1 < kFullFrameProbeTicks &&
                             std::all_of(recipients.begin(), recipients.end(), [&](size_t i) {
                               return targets[i].Channel->maxMessageSize() < stream.FullSize;
                             });
  webrtc::SharedBytes full;
  if (!k.AnyPlain && madeOf(stream.Full, stream.Version, settings)) {
    full = stream.Full.Bytes;
  } else if (noneTakesFull) {
    ++stream.FullSkipped;
  } else {
    ++state.Encodes;
    if (!state.Encoder.encode(*image, settings.Quality)) return TickResult::EncodeFailed;
    // One copy per tick, shared by every send; nobody writes it afterwards,
    // so the stack may keep it after send returns.
    full = copyOut(state.Encoder);
    stream.Full = {full, stream.Version, settings.Quality, settings.MaxWidth, 0};
    stream.FullSize = full->size();
    stream.FullSkipped = 0;
  }

  // One smaller frame, the same for every channel that cannot take the full
  // one: cut for the smallest of their limits.
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (size_t i : recipients) {
    const uint64_t limit = targets[i].Channel->maxMessageSize();
    if (!full || full->size() > limit) smallest = std::min(smallest, limit);
  }
  webrtc::SharedBytes reduced;
  if (smallest != std::numeric_limits<uint64_t>::max()) {
    if (madeOf(stream.Reduced, stream.Version, settings) && stream.Reduced.Bytes->size() <= smallest) {
      reduced = stream.Reduced.Bytes;
    } else {
      reduced = reduce(image, settings, state, stream, smallest);
      if (reduced) stream.Reduced = {reduced, stream.Version, settings.Quality, settings.MaxWidth, smallest};
    }
  }

  LevelFrames levels{&settings, image, &state, std::move(k.Asked), madeLevels(stream, settings)};
  sendAll(targets, recipients, full, reduced, stream.Version, now, &levels);
  stream.Levels.clear();
  for (auto& [level, bytes] : levels.Made)
    stream.Levels.push_back({level, {std::move(bytes), stream.Version, settings.Quality, settings.MaxWidth, 0}});
  return TickResult::Sent;
}

// The video sessions of one encoder on one tick.
struct VideoTick {
  VideoStreamKey Key;
  std::vector<const VideoTarget*> Members;
  bool Keyframe = false;
  bool NeedsCapture = false;
  std::optional<PictureStream::Pointer> Pointer;
  FrameSettings Caps;  // the users' choices for this encoder's picture
};

// Whether an encoder at a lower frame rate than the loop's is due for a
// frame on this tick: the tick nearest to each of its due times, so that 10
// a second on a 15 a second loop is two ticks in three.
bool videoDue(const VideoStream& stream, int64_t hostFPS, Clock::time_point now) {
  if (!stream.NextDue || stream.FPS <= 0 || stream.FPS >= hostFPS) return true;
  return now + frameInterval(hostFPS) / 2 >= *stream.NextDue;
}

// The due time after a frame encoded now: one interval after the last due
// time, or after now if that is long past (no burst to catch up).
Clock::time_point nextDue(const VideoStream& stream, Clock::time_point now) {
  const auto interval = frameInterval(stream.FPS);
  if (!stream.NextDue || *stream.NextDue + interval < now) return now + interval;
  return *stream.NextDue + interval;
}

// The session that gets an encoder of its own this tick, if any: one far
// slower than all the others. Its key frames when it moves
// between encoders are asked for here, before the ticks take them.
std::shared_ptr<VideoRoad> ownEncoder(const std::vector<VideoTarget>& targets, FrameLoopState& state) {
  std::vector<uint32_t> kbps;
  std::optional<size_t> before;
  const auto was = state.OwnRoad.lock();
  uint32_t highest = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    kbps.push_back(targets[i].Road->plannedKbps());
    highest = std::max(highest, kbps.back());
    if (was && targets[i].Road == was) before = i;
  }
  // A session not planned yet (it has just joined) counts as the fastest:
  // it is neither set apart nor the reason to set another apart.
  for (uint32_t& k : kbps)
    if (k == 0) k = highest;
  EncoderPlan plan = highest > 0 ? planEncoders(kbps, before) : EncoderPlan{};
  // One alone in its codec, pointer kind and monitor has an encoder to itself already.
  auto kindOf = [&](size_t i) {
    const FrameOptions o = targets[i].Session ? targets[i].Session->options() : FrameOptions{};
    return std::tuple(targets[i].Codec, o.Cursor, o.Monitor);
  };
  if (plan.Own) {
    size_t same = 0;
    for (size_t i = 0; i < targets.size(); ++i) same += kindOf(i) == kindOf(*plan.Own) ? 1 : 0;
    if (same < 2) plan.Own.reset();
  }
  const std::shared_ptr<VideoRoad> now = plan.Own ? targets[*plan.Own].Road : nullptr;
  if (now != was) {
    // The decoder of a session that changes encoder starts again from a key frame.
    if (was && before) was->requestKeyframe();
    if (now) now->requestKeyframe();
    state.OwnRoad = now;
  }
  return now;
}

std::vector<VideoTick> planVideo(const FrameSettings& settings, const std::vector<VideoTarget>& targets,
                                 std::map<VideoStreamKey, VideoStream>& streams, ScreenChange screen,
                                 const std::optional<platform::CursorImage>& cursor,
                                 const std::shared_ptr<VideoRoad>& own, Clock::time_point now) {
  std::vector<VideoTick> ticks;
  for (const VideoTarget& t : targets) {
    const bool pointer = t.Session && t.Session->options().Cursor;
    const VideoStreamKey key{t.Codec, pointer, own && t.Road == own};
    auto it = std::find_if(ticks.begin(), ticks.end(), [&](const VideoTick& v) { return v.Key == key; });
    if (it == ticks.end()) it = ticks.insert(ticks.end(), VideoTick{key, {}, false, false, std::nullopt, {}});
    it->Members.push_back(&t);
    if (t.Road->takeKeyframeRequest(now)) it->Keyframe = true;
  }
  // An own encoder nobody has now is let go.
  for (auto it = streams.begin(); it != streams.end();) {
    const bool used = std::any_of(ticks.begin(), ticks.end(), [&](const VideoTick& v) { return v.Key == it->first; });
    it = (it->first.Own && !used) ? streams.erase(it) : std::next(it);
  }
  for (VideoTick& v : ticks) {
    VideoStream& stream = streams[v.Key];
    if (v.Key.Pointer) {
      PictureStream::Pointer p;
      if (cursor) p = {cursor->Position.X, cursor->Position.Y, cursor->Shape, true};
      v.Pointer = p;
    }
    std::vector<FrameOptions> asked;
    for (const VideoTarget* t : v.Members)
      if (t->Session) asked.push_back(t->Session->options());
    v.Caps = videoCaps(settings, asked);
    const bool changed = screen != ScreenChange::Unchanged || stream.PendingChange ||
                         (v.Key.Pointer && stream.DrawnPointer != v.Pointer);
    // A still screen and a pointer where it was: nothing to encode. A change
    // on a tick the encoder's lower frame rate passes over waits for its turn.
    v.NeedsCapture = v.Keyframe || !stream.Encoder || (changed && videoDue(stream, settings.FPS, now));
    if (changed && !v.NeedsCapture) stream.PendingChange = true;
  }
  return ticks;
}

// Encodes this tick's picture once for every video session of one encoder
// and sends it on each of their tracks, at the picture and bitrate of the
// slowest of them.
TickResult serveVideo(const FrameSettings& settings, VideoTick& v, const std::shared_ptr<const RGBAImage>& captured,
                      const std::optional<platform::CursorImage>& cursor, ScreenChange screen,
                      std::map<VideoStreamKey, VideoStream>& streams, FrameLoopState& state, Clock::time_point now) {
  VideoStream& stream = streams[v.Key];
  auto rearm = [&] {
    if (v.Keyframe)
      for (const VideoTarget* t : v.Members) t->Road->requestKeyframe();
  };
  // All sessions of the encoder share the frames, so they get the lowest
  // rate, and the picture that rate carries within their users' choices.
  VideoPlan plan;
  plan.Kbps = std::numeric_limits<uint32_t>::max();
  for (const VideoTarget* t : v.Members) {
    const VideoPlan p = t->Road->plan(captured->width(), captured->height(), std::max<int64_t>(v.Caps.MaxWidth, 0),
                                      v.Caps.FPS, now);
    if (p.Kbps < plan.Kbps) plan = p;
  }
  plan.Kbps = std::min(plan.Kbps, videoQualityCapKbps(settings, v.Caps, plan.Picture.Width, plan.Picture.Height));
  const int64_t width = plan.Picture.Width > 0 ? plan.Picture.Width : v.Caps.MaxWidth;
  const auto image = v.Key.Pointer && cursor ? pointerPicture(captured, *cursor, width, stream.PointerBuffer)
                                             : scaleDown(captured, width);
  if (!image) {
    rearm();
    return TickResult::EncodeFailed;
  }
  const int w = static_cast<int>(image->width()), h = static_cast<int>(image->height());
  const int fps = static_cast<int>(std::clamp<int64_t>(plan.Picture.FPS > 0 ? plan.Picture.FPS : settings.FPS, 1, 240));
  bool keyframe = v.Keyframe;
  if (!stream.Encoder || stream.Encoder->width() != w || stream.Encoder->height() != h) {
    VideoEncoderSettings made;
    made.Codec = v.Key.Codec;
    made.Width = w;
    made.Height = h;
    made.FPS = fps;
    made.BitrateKbps = plan.Kbps;
    stream = VideoStream{};
    stream.Encoder = state.MakeVideoEncoder ? state.MakeVideoEncoder(made) : makeVideoEncoder(made);
    stream.Kbps = made.BitrateKbps;
    stream.FPS = fps;
    if (!stream.Encoder) {
      const std::string why = "no " + std::string(videoCodecName(v.Key.Codec)) + " encoder for " + std::to_string(w) +
                              "x" + std::to_string(h);
      for (const VideoTarget* t : v.Members) t->Road->fail(why);
      streams.erase(v.Key);
      return TickResult::EncodeFailed;
    }
    keyframe = true;
  }
  // Only a platform that cannot tell needs the pixels compared.
  std::optional<uint64_t> digest;
  if (screen == ScreenChange::Unknown) digest = imageDigest(*image);
  const bool pointerMoved = v.Key.Pointer && stream.DrawnPointer != v.Pointer;
  const bool changed = screen == ScreenChange::Changed || stream.PendingChange;
  if (!keyframe && !pointerMoved && !changed && digest && digest == stream.Digest) return TickResult::NothingToSend;

  if (plan.Kbps != stream.Kbps) {
    stream.Encoder->setBitrate(plan.Kbps);
    stream.Kbps = plan.Kbps;
  }
  if (fps != stream.FPS) {
    stream.Encoder->setFrameRate(fps);
    stream.FPS = fps;
  }

  const auto pts = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  EncodedVideoFrame out;
  ++state.VideoEncodes;
  const auto clock = [&] { return state.EncodeClock ? state.EncodeClock() : Clock::now(); };
  const auto began = clock();
  if (!stream.Encoder->encode(*image, pts, keyframe, out)) {
    rearm();
    return TickResult::EncodeFailed;
  }
  if (v.Key.Codec == VideoCodec::VP9 && !keyframe) {
    // Key frames cost more and are rare: only inter frames are judged.
    stream.Times.add(clock() - began);
    if (!stream.TooSlow && !keepsFrameRate(stream.Times, settings.FPS)) {
      stream.TooSlow = true;
      log::line("VP9 does not keep " + std::to_string(settings.FPS) + " fps at " + std::to_string(w) + "x" +
                std::to_string(h) + " here (" +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*stream.Times.median()).count()) +
                " ms a frame): its sessions go VP8 where they can");
    }
  }
  stream.Digest = digest;
  stream.DrawnPointer = v.Pointer;
  stream.NextDue = nextDue(stream, now);
  stream.PendingChange = false;
  if (out.Data.empty()) {
    rearm();  // dropped by the rate control
    return TickResult::NothingToSend;
  }
  bool sent = false;
  for (const VideoTarget* t : v.Members) {
    sent = t->Road->send(out, pts, now) || sent;
    // From the next tick on, in VP8 where the answer kept it.
    if (stream.TooSlow) t->Road->switchCodec(VideoCodec::VP8, "VP9 does not keep the frame rate here");
  }
  return sent ? TickResult::Sent : TickResult::NothingToSend;
}

// The best of two results: something sent beats any failure, a failure
// beats having had nothing to do.
TickResult merge(TickResult a, TickResult b) {
  auto rank = [](TickResult r) {
    switch (r) {
      case TickResult::Sent:
        return 4;
      case TickResult::EncodeFailed:
        return 3;
      case TickResult::NoImage:
        return 2;
      case TickResult::NothingToSend:
        return 1;
      case TickResult::NoTarget:
        return 0;
    }
    return 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

constexpr AreaKey kPrimaryKey{0, 0, 0, 0};

AreaKey keyOf(const platform::Rectangle& r) { return {r.Min.X, r.Min.Y, r.Max.X, r.Max.Y}; }

// One part of the desktop served on a tick: the primary monitor, or another
// one that a session chose, with the targets watching it and its streams.
struct AreaTick {
  std::optional<platform::Rectangle> Area;  // none: the primary, as captureFrame takes it
  PictureStream* Plain = nullptr;
  PictureStream* WithPointer = nullptr;
  std::map<VideoStreamKey, VideoStream>* Video = nullptr;
  KindTick Kinds[2];
  std::vector<VideoTarget> VideoTargets;
  std::vector<VideoTick> VideoPlan;
  std::optional<platform::CursorImage> Cursor;  // placed on this area
  ScreenChange Screen = ScreenChange::Unknown;
  std::shared_ptr<const RGBAImage> Source;

  bool empty() const { return Kinds[0].Members.empty() && Kinds[1].Members.empty() && VideoTargets.empty(); }
  bool needsCapture() const {
    for (const KindTick& k : Kinds)
      if (k.NeedsCapture) return true;
    for (const VideoTick& v : VideoPlan)
      if (v.NeedsCapture) return true;
    return false;
  }
};

const std::vector<platform::Monitor>& monitorList(FrameLoopState& state, platform::Desktop& desktop,
                                                  Clock::time_point now) {
  if (!state.MonitorListAt || now - *state.MonitorListAt >= kMonitorListMaxAge || now < *state.MonitorListAt) {
    state.MonitorList = desktop.monitors();
    state.MonitorListAt = now;
  }
  return state.MonitorList;
}

// The monitor a session watches when it chose one that is listed and not the
// primary; none for the primary, which is captured as it always was.
std::optional<platform::Rectangle> chosenArea(const FrameOptions& options, FrameLoopState& state,
                                              platform::Desktop& desktop, Clock::time_point now) {
  if (options.Monitor < 0) return std::nullopt;
  for (const platform::Monitor& m : monitorList(state, desktop, now)) {
    if (m.Index != options.Monitor) continue;
    if (m.Primary || m.Bounds.Max.X <= m.Bounds.Min.X || m.Bounds.Max.Y <= m.Bounds.Min.Y) return std::nullopt;
    return m.Bounds;
  }
  return std::nullopt;
}

// Where the primary monitor lies in the coordinates of the list.
platform::Rectangle primaryArea(FrameLoopState& state, platform::Desktop& desktop, Clock::time_point now) {
  for (const platform::Monitor& m : monitorList(state, desktop, now))
    if (m.Primary) return m.Bounds;
  const platform::ScreenSize size = desktop.screenSize();
  return {{0, 0}, {size.Width, size.Height}};
}

}  // namespace

std::shared_ptr<const RGBAImage> cropImage(const std::shared_ptr<const RGBAImage>& whole,
                                           const platform::Rectangle& part) {
  if (!whole) return nullptr;
  const int64_t w = part.Max.X - part.Min.X, h = part.Max.Y - part.Min.Y;
  if (part.Min.X < 0 || part.Min.Y < 0 || w <= 0 || h <= 0 || part.Max.X > whole->width() ||
      part.Max.Y > whole->height())
    return nullptr;
  if (w == whole->width() && h == whole->height()) return whole;
  const uint8_t* base = whole->pixels();
  if (base == nullptr || whole->Stride < whole->width() * 4) return nullptr;
  const size_t offset = static_cast<size_t>(part.Min.Y * whole->Stride + part.Min.X * 4);
  const size_t size = static_cast<size_t>((h - 1) * whole->Stride + w * 4);
  if (offset + size > whole->pixelBytes()) return nullptr;
  auto out = std::make_shared<RGBAImage>();
  out->Bounds = {{0, 0}, {w, h}};
  out->Stride = whole->Stride;
  out->Order = whole->Order;
  out->Lent = std::shared_ptr<const uint8_t>(whole, base + offset);
  out->LentSize = size;
  return out;
}

void EncodeTimes::add(std::chrono::nanoseconds took) {
  if (last_.size() < kEncodeWindow) {
    last_.push_back(took);
  } else {
    last_[next_] = took;
  }
  next_ = (next_ + 1) % kEncodeWindow;
}

std::optional<std::chrono::nanoseconds> EncodeTimes::median() const {
  if (last_.size() < kEncodeWindow) return std::nullopt;
  auto sorted = last_;
  std::nth_element(sorted.begin(), sorted.begin() + kEncodeWindow / 2, sorted.end());
  return sorted[kEncodeWindow / 2];
}

bool keepsFrameRate(const EncodeTimes& times, int64_t fps) {
  const auto m = times.median();
  return !m || *m <= frameInterval(fps) / 2;
}

TickResult tickOnce(const FrameSettings& settings, Registry& registry, platform::Desktop& desktop,
                    FrameLoopState& state, Clock::time_point now) {
  std::vector<VideoTarget> videoTargets;
  const auto targets = pickTargets(registry, &videoTargets);
  if (targets.empty() && videoTargets.empty()) return TickResult::NoTarget;

  // The areas of this tick: the primary first, then each other monitor that
  // a session chose, each with its own streams. Built whole before any
  // planning, as the plans point into them.
  std::vector<AreaTick> areas(1);
  areas[0].Plain = &state.Plain;
  areas[0].WithPointer = &state.WithPointer;
  areas[0].Video = &state.Video;
  auto areaFor = [&](const FrameOptions& options) -> AreaTick& {
    const auto area = chosenArea(options, state, desktop, now);
    if (!area) return areas[0];
    for (AreaTick& a : areas)
      if (a.Area == area) return a;
    MonitorStreams& streams = state.Monitors[keyOf(*area)];
    streams.LastUsed = now;
    AreaTick& a = areas.emplace_back();
    a.Area = area;
    a.Plain = &streams.Plain;
    a.WithPointer = &streams.WithPointer;
    a.Video = &streams.Video;
    return a;
  };

  const auto interval = frameInterval(settings.FPS);
  bool anyChangesOnly = false, anyPointer = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& session = targets[i].Session;
    const FrameOptions options = session ? session->options() : FrameOptions{};
    KindTick& k = areaFor(options).Kinds[options.Cursor ? 1 : 0];
    anyPointer = anyPointer || options.Cursor;
    k.Members.push_back(i);
    Wants& w = k.Want.emplace_back();
    if (!options.ChangesOnly) {
      k.AnyPlain = true;
      continue;
    }
    anyChangesOnly = k.AnyChangesOnly = true;
    w.ChangesOnly = true;
    w.Due = session->lastSentVersion() == 0 || refreshDue(*session, now, interval);
  }
  for (VideoTarget t : videoTargets) {
    const FrameOptions options = t.Session ? t.Session->options() : FrameOptions{};
    AreaTick& a = areaFor(options);
    if (t.Codec == VideoCodec::VP9) {
      // A session that comes to a VP9 stream that does not keep the frame
      // rate goes VP8 at once.
      const auto it = a.Video->find({VideoCodec::VP9, options.Cursor});
      if (it != a.Video->end() && it->second.TooSlow &&
          t.Road->switchCodec(VideoCodec::VP8, "VP9 does not keep the frame rate here"))
        t.Codec = VideoCodec::VP8;
    }
    anyPointer = anyPointer || options.Cursor;
    if (t.Session) {
      // Another monitor is another picture, of another size: from a key frame.
      const AreaKey key = a.Area ? keyOf(*a.Area) : kPrimaryKey;
      auto& served = t.Session->videoArea();
      if (served && *served != key) t.Road->requestKeyframe();
      served = key;
    }
    a.VideoTargets.push_back(t);
  }
  // The primary alone is served exactly as from a single monitor.
  const bool severalAreas = areas.size() > 1;

  // Only changes-only channels and video care whether the picture changed.
  const ScreenChange screen = anyChangesOnly || !videoTargets.empty() ? desktop.screenChanged() : ScreenChange::Unknown;
  std::optional<platform::CursorImage> cursor;
  if (anyPointer) cursor = desktop.cursor();
  const auto ownRoad = ownEncoder(videoTargets, state);

  TickResult result = TickResult::NothingToSend;
  bool anyCapture = false;
  for (AreaTick& a : areas) {
    a.Kinds[0].Stream = a.Plain;
    a.Kinds[1].Stream = a.WithPointer;
    a.Kinds[1].DrawPointer = true;
    // The platform tells of drawing anywhere on the desktop: with several
    // monitors watched, a change may lie on another one, so the pixels say.
    a.Screen = severalAreas && screen == ScreenChange::Changed ? ScreenChange::Unknown : screen;
    a.Cursor = cursor;
    if (a.Cursor && a.Area) {
      a.Cursor->Position.X -= a.Area->Min.X;
      a.Cursor->Position.Y -= a.Area->Min.Y;
    }
    a.VideoPlan = planVideo(settings, a.VideoTargets, *a.Video, a.Screen, a.Cursor, ownRoad, now);
    for (KindTick& k : a.Kinds) {
      if (k.Members.empty()) continue;
      PictureStream& stream = *k.Stream;
      k.Change = k.AnyChangesOnly ? a.Screen : ScreenChange::Unknown;
      if (stream.Stale) k.Change = ScreenChange::Changed;
      if (k.DrawPointer) {
        // A pointer that moved or changed its shape is a new picture.
        PictureStream::Pointer p;
        if (a.Cursor) p = {a.Cursor->Position.X, a.Cursor->Position.Y, a.Cursor->Shape, true};
        if (stream.DrawnPointer != p) k.Change = ScreenChange::Changed;
        stream.DrawnPointer = p;
      }
      k.NeedsCapture = true;
      // A still picture and only changes-only channels: those that need it
      // again are sent the frames already made of it, with no capture.
      if (!k.AnyPlain && k.Change == ScreenChange::Unchanged && stream.Version != 0) {
        const auto recipients = recipientsOf(targets, k, stream.Version);
        if (recipients.empty()) {
          k.NeedsCapture = false;
          continue;
        }
        const auto full = madeOf(stream.Full, stream.Version, settings) ? stream.Full.Bytes : nullptr;
        const auto reduced = madeOf(stream.Reduced, stream.Version, settings) ? stream.Reduced.Bytes : nullptr;
        // A levelled target may need a level not made of this picture yet.
        LevelFrames levels{&settings, nullptr, &state, {}, madeLevels(stream, settings)};
        const bool allMade = std::all_of(recipients.begin(), recipients.end(), [&](size_t i) {
          const uint64_t limit = targets[i].Channel->maxMessageSize();
          if (!levelled(targets[i], settings)) return frameFor(limit, full, reduced) != nullptr;
          const auto& level = levels.levelOf(i, targets[i], now);
          if (!level) return true;  // held back by its rate this tick
          const auto frame = frameAt(*level, full, levels);
          return frame && frame->size() <= limit;
        });
        if (allMade) {
          sendAll(targets, recipients, full, reduced, stream.Version, now, &levels);
          result = TickResult::Sent;
          k.NeedsCapture = false;
        } else {
          // Capture the same picture again below; the levels stay asked.
          k.Asked = std::move(levels.Asked);
        }
      }
    }
    anyCapture = anyCapture || a.needsCapture();
  }

  // Streams of monitors nobody watches any more go, encoders and all.
  std::erase_if(state.Monitors, [&](const auto& entry) { return now - entry.second.LastUsed > kIdleMonitorStreams; });
  if (!anyCapture) return result;

  // One capture for the tick: the primary as it always was, or the smallest
  // rectangle around every area watched, of which each takes its part. The
  // same rectangle on every tick while the same monitors are watched (not
  // only those that need a picture now), so the platform keeps its buffers.
  ++state.Captures;
  std::optional<RGBAImage> captured;
  platform::Rectangle around;
  const bool primaryWatched = !areas[0].empty();
  if (!severalAreas) {
    captured = desktop.captureFrame();
  } else {
    bool first = true;
    auto include = [&](const platform::Rectangle& r) {
      if (first) around = r;
      around.Min.X = std::min(around.Min.X, r.Min.X);
      around.Min.Y = std::min(around.Min.Y, r.Min.Y);
      around.Max.X = std::max(around.Max.X, r.Max.X);
      around.Max.Y = std::max(around.Max.Y, r.Max.Y);
      first = false;
    };
    if (primaryWatched) areas[0].Area = primaryArea(state, desktop, now);
    for (const AreaTick& a : areas)
      if (a.Area && !a.empty()) include(*a.Area);
    if (!first) captured = desktop.captureArea(around);
  }
  std::shared_ptr<const RGBAImage> source;
  if (captured) source = std::make_shared<const RGBAImage>(std::move(*captured));
  bool anyImage = false;
  for (AreaTick& a : areas) {
    if (!source) break;
    if (!severalAreas) {
      a.Source = source;
    } else if (a.Area && !a.empty()) {
      a.Source = cropImage(source, {{a.Area->Min.X - around.Min.X, a.Area->Min.Y - around.Min.Y},
                                    {a.Area->Max.X - around.Min.X, a.Area->Max.Y - around.Min.Y}});
    }
    anyImage = anyImage || a.Source != nullptr;
  }
  if (severalAreas && !anyImage) {
    // One monitor the desktop cannot capture (gone, or reaching past the
    // screen) must not cost the others their pictures: each on its own.
    for (AreaTick& a : areas) {
      if (a.empty() || !a.needsCapture()) continue;
      ++state.Captures;
      auto own = &a == &areas[0] ? desktop.captureFrame() : desktop.captureArea(*a.Area);
      if (own) a.Source = std::make_shared<const RGBAImage>(std::move(*own));
      anyImage = anyImage || a.Source != nullptr;
    }
    // The layout may have changed under the list: ask for it again next tick.
    state.MonitorListAt.reset();
  }

  // A kind that took no part of this tick's capture may have missed a change in it.
  const bool missed = anyImage && screen != ScreenChange::Unchanged;
  for (AreaTick& a : areas) {
    if (!a.Source) {
      for (KindTick& k : a.Kinds)
        if (k.NeedsCapture || missed) k.Stream->Stale = true;
      for (const VideoTick& v : a.VideoPlan)
        if (v.Keyframe)
          for (const VideoTarget* t : v.Members) t->Road->requestKeyframe();
      if (a.needsCapture()) result = merge(result, TickResult::NoImage);
      continue;
    }
    for (KindTick& k : a.Kinds) {
      if (k.NeedsCapture) {
        result = merge(result, serveKind(settings, targets, k, a.Source, a.Cursor, state, now));
      } else if (missed) {
        k.Stream->Stale = true;
      }
    }
    for (VideoTick& v : a.VideoPlan) {
      // One that needs no capture has a still screen and nothing owed.
      if (v.NeedsCapture)
        result = merge(result, serveVideo(settings, v, a.Source, a.Cursor, a.Screen, *a.Video, state, now));
    }
  }
  if (missed) {
    for (auto& [key, streams] : state.Monitors) {
      if (std::any_of(areas.begin(), areas.end(), [&](const AreaTick& a) { return a.Plain == &streams.Plain; }))
        continue;
      streams.Plain.Stale = streams.WithPointer.Stale = true;
    }
  }
  return result;
}

void frameLoop(const FrameSettings& settings, Registry& registry, platform::Desktop& desktop, std::stop_token stop) {
  TickSchedule schedule(TickSchedule::Clock::now(), frameInterval(settings.FPS));
  FrameLoopState state;
  for (;;) {
    const auto due = schedule.next(TickSchedule::Clock::now());
    if (sleepUntilOrStopped(stop, due)) return;
    try {
      (void)tickOnce(settings, registry, desktop, state, TickSchedule::Clock::now());
    } catch (const std::exception& e) {
      // Out of memory for a frame, say: skip the tick, the loop goes on.
      // Said once, and then at most every ten seconds while it lasts.
      static webrtc::RepeatFilter said(std::chrono::seconds(10));
      if (const auto leftOut = said.admit("tick", webrtc::RepeatFilter::Clock::now()))
        log::line(std::string("Frame skipped: ") + e.what() +
                  (*leftOut > 0 ? " (and " + std::to_string(*leftOut) + " more since)" : std::string()));
    }
  }
}

}  // namespace farlook::host
