#include "host/input/input_queue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/base/log.h"
#include "common/base/thread_name.h"
#include "host/input/input.h"

namespace farlook::host {

// --- RoadDesktop -------------------------------------------------------------

namespace {

constexpr int64_t kWheelDelta = 120;

struct ButtonFlags {
  uint32_t Down, Up;
};
constexpr std::array<ButtonFlags, 3> kButtons = {{
    {platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_LEFTUP},
    {platform::MOUSEEVENTF_RIGHTDOWN, platform::MOUSEEVENTF_RIGHTUP},
    {platform::MOUSEEVENTF_MIDDLEDOWN, platform::MOUSEEVENTF_MIDDLEUP},
}};

}  // namespace

platform::ScreenSize RoadDesktop::screenSize() {
  origin_.reset();
  const int64_t chosen = chosen_.load(std::memory_order_relaxed);
  if (chosen >= 0) {
    for (const platform::Monitor& m : desktop_.monitors()) {
      if (m.Index != chosen) continue;
      if (m.Primary) break;
      origin_ = m.Bounds.Min;
      return {m.Bounds.Max.X - m.Bounds.Min.X, m.Bounds.Max.Y - m.Bounds.Min.Y};
    }
  }
  return desktop_.screenSize();
}

void RoadDesktop::setCursorPos(int32_t x, int32_t y) {
  if (!origin_) {
    desktop_.setCursorPos(x, y);
    return;
  }
  const auto shifted = [](int32_t v, int64_t by) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{v} + by, INT32_MIN, INT32_MAX));
  };
  desktop_.setCursorPos(shifted(x, origin_->X), shifted(y, origin_->Y));
}

void RoadDesktop::pressed(Held h) {
  // A key held down repeats its press; it is still one key to let go of.
  if (std::find(held_.begin(), held_.end(), h) == held_.end()) held_.push_back(h);
}

void RoadDesktop::released(Held h) { std::erase(held_, h); }

void RoadDesktop::mouseEvent(uint32_t flags, int32_t data) {
  if ((flags & platform::MOUSEEVENTF_WHEEL) != 0 && desktop_.scrollsByNotch()) {
    const int64_t amount = data;
    if ((wheelRemainder_ < 0 && amount > 0) || (wheelRemainder_ > 0 && amount < 0)) wheelRemainder_ = 0;
    wheelRemainder_ += amount;
    constexpr int64_t kMost = std::numeric_limits<int32_t>::max() / kWheelDelta * kWheelDelta;
    const int64_t whole = std::clamp(wheelRemainder_ / kWheelDelta * kWheelDelta, -kMost, kMost);
    wheelRemainder_ -= whole;
    if (whole == 0) {
      flags &= ~platform::MOUSEEVENTF_WHEEL;
      if (flags == 0) return;  // less than a notch: it waits for the rest
    }
    data = static_cast<int32_t>(whole);
  }
  desktop_.mouseEvent(flags, data);
  for (const ButtonFlags& b : kButtons) {
    if (flags & b.Down) pressed({Kind::Button, b.Up});
    if (flags & b.Up) released({Kind::Button, b.Up});
  }
}

void RoadDesktop::keybdEvent(uint8_t vk, uint32_t flags) {
  desktop_.keybdEvent(vk, flags);
  if (flags & platform::KEYEVENTF_KEYUP)
    released({Kind::Key, vk});
  else
    pressed({Kind::Key, vk});
}

void RoadDesktop::sendInput(std::span<const platform::keybdInput> records) {
  desktop_.sendInput(records);
  for (const platform::keybdInput& r : records) {
    if (r.Type != platform::INPUT_KEYBOARD) continue;
    Held h{Kind::Key, r.WVk};
    if (r.DwFlags & platform::KEYEVENTF_UNICODE)
      h = {Kind::Unicode, r.WScan};
    else if (r.WVk == 0)
      continue;
    if (r.DwFlags & platform::KEYEVENTF_KEYUP)
      released(h);
    else
      pressed(h);
  }
}

void RoadDesktop::releaseAll() {
  const std::vector<Held> held = std::exchange(held_, {});
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    switch (it->What) {
      case Kind::Button:
        desktop_.mouseEvent(it->Code, 0);
        break;
      case Kind::Key:
        desktop_.keybdEvent(static_cast<uint8_t>(it->Code), platform::KEYEVENTF_KEYUP);
        break;
      case Kind::Unicode: {
        platform::keybdInput up{};
        up.Type = platform::INPUT_KEYBOARD;
        up.WScan = static_cast<uint16_t>(it->Code);
        up.DwFlags = platform::KEYEVENTF_UNICODE | platform::KEYEVENTF_KEYUP;
        desktop_.sendInput(std::span(&up, 1));
        break;
      }
    }
  }
  wheelRemainder_ = 0;
}

// --- InputQueue --------------------------------------------------------------

namespace {

bool isRelease(const InputEvent& e) { return e.Kind == "up" || e.Kind == "keyup"; }

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;  // not a continuation byte
  return n;
}

}  // namespace

InputQueue::InputQueue(platform::Desktop& desktop, std::string road, InputLimits limits, ClipboardSink clipboard)
    : desktop_(desktop), road_(desktop), name_(std::move(road)), limits_(limits), clipboard_(std::move(clipboard)) {}

InputQueue::~InputQueue() { close(); }

void InputQueue::noteDrop(const std::string& why) {
  if (!dropping_) log::line("input (" + name_ + "): " + why);
  dropping_ = true;
}

// With mu_ held.
bool InputQueue::enqueue(Item item) {
  if (!worker_.joinable()) {
    // Started with the first event: a controller that only watches costs
    // no thread.
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      log::line("input (" + name_ + "): no thread for injection; event dropped");
      return false;
    }
  }
  queue_.push_back(std::move(item));
  wake_.notify_one();
  return true;
}

bool InputQueue::push(InputEvent event) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stop_) return false;
  const bool text = event.Kind == "text";
  if (text && textBytes_ + event.Text.size() > limits_.TextBytes) {
    noteDrop("a text of " + std::to_string(characters(event.Text)) + " characters (" +
             std::to_string(event.Text.size()) + " bytes) dropped: " + std::to_string(textBytes_) +
             " bytes of text pending, at most " + std::to_string(limits_.TextBytes));
    ++droppedTexts_;
    droppedTextBytes_ += event.Text.size();
    return false;
  }
  if (queue_.size() >= limits_.Events) {
    // The oldest move that a later event makes moot: every later move, press
    // and release sets the pointer's place itself.
    auto setsPlace = [](const InputEvent& e) { return e.Kind == "move" || e.Kind == "down" || e.Kind == "up"; };
    auto positional = [&](const Item& i) { return !i.Clipboard && setsPlace(i.Event); };
    auto oldestMove = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Item& i) { return !i.Clipboard && i.Event.Kind == "move"; });
    if (oldestMove != queue_.end() && !setsPlace(event) &&
        std::find_if(std::next(oldestMove), queue_.end(), positional) == queue_.end())
      oldestMove = queue_.end();  // the newest place: kept
    if (oldestMove != queue_.end()) {
      noteDrop("backlog full, " + std::to_string(queue_.size()) +
               " events pending; older moves give way to newer ones");
      queue_.erase(oldestMove);
      ++superseded_;
    } else if (!(isRelease(event) && queue_.size() < 2 * limits_.Events)) {
      noteDrop("backlog full, " + std::to_string(queue_.size()) +
               " events pending and none a move; dropping events until it drains");
      ++droppedEvents_;
      return false;
    }
  }
  const std::size_t bytes = text ? event.Text.size() : 0;
  if (!enqueue(Item{std::move(event), false})) return false;
  textBytes_ += bytes;
  return true;
}

bool InputQueue::pushClipboard(std::string text) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stop_ || !clipboard_) return false;
  // The newest waiting text, when only moves came after it: no paste can
  // read it before this one replaces it.
  auto last = std::find_if(queue_.rbegin(), queue_.rend(),
                           [](const Item& i) { return i.Clipboard || i.Event.Kind != "move"; });
  if (last != queue_.rend() && last->Clipboard) {
    const std::size_t others = clipboardBytes_ - std::min(clipboardBytes_, last->Event.Text.size());
    if (others + text.size() <= limits_.ClipboardBytes) {
      clipboardBytes_ = others + text.size();
      last->Event.Text = std::move(text);
      return true;
    }
  }
  if (clipboardBytes_ + text.size() > limits_.ClipboardBytes) {
    noteDrop("a clipboard text of " + std::to_string(text.size()) +
             " bytes dropped: " + std::to_string(clipboardBytes_) + " bytes of clipboard text pending");
    ++droppedTexts_;
    droppedTextBytes_ += text.size();
    return false;
  }
  const std::size_t bytes = text.size();
  InputEvent carrier;
  carrier.Text = std::move(text);
  if (!enqueue(Item{std::move(carrier), true})) return false;
  clipboardBytes_ += bytes;
  return true;
}

void InputQueue::end() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!worker_.joinable()) return;  // never injected anything: holds nothing
  queue_.clear();
  textBytes_ = clipboardBytes_ = 0;
  const uint64_t ticket = ++endsAsked_;
  wake_.notify_one();
  idle_.wait(lock, [&] { return endsDone_ >= ticket || stop_; });
}

void InputQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    stop_ = true;
    queue_.clear();
    textBytes_ = clipboardBytes_ = 0;
  }
  wake_.notify_all();
  idle_.notify_all();
  if (worker_.joinable()) worker_.join();
  road_.releaseAll();  // the worker is gone: nobody else touches road_
}

bool InputQueue::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

void InputQueue::drained() {
  if (dropping_ && (superseded_ || droppedEvents_ || droppedTexts_)) {
    log::line("input (" + name_ + "): backlog drained; " + std::to_string(superseded_) + " older moves superseded, " +
              std::to_string(droppedEvents_) + " events and " + std::to_string(droppedTexts_) + " texts (" +
              std::to_string(droppedTextBytes_) + " bytes) dropped");
  }
  dropping_ = false;  // the next run of drops is logged again
  superseded_ = droppedEvents_ = droppedTexts_ = droppedTextBytes_ = 0;
}

void InputQueue::work() {
  // "control <session>" names the queue of a controller's channel.
  const std::string_view prefix = "control ";
  nameThisThread("input:" + (name_.rfind(prefix, 0) == 0 ? name_.substr(prefix.size()) : name_));
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty() || endsAsked_ > endsDone_; });
    if (stop_) return;
    if (endsAsked_ > endsDone_) {
      const uint64_t ticket = endsAsked_;
      lock.unlock();
      road_.releaseAll();
      lock.lock();
      endsDone_ = ticket;
      idle_.notify_all();
      continue;
    }
    if (queue_.front().Clipboard && lastPlaced_ && limits_.ClipboardEvery.count() > 0) {
      // Too soon after the last one: texts that come meanwhile take this
      // one's place, and what follows it waits with it.
      const auto due = *lastPlaced_ + limits_.ClipboardEvery;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due, [&] { return stop_ || endsAsked_ > endsDone_; });
        continue;
      }
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    const uint64_t epoch = endsAsked_;
    if (item.Clipboard) {
      clipboardBytes_ -= std::min(clipboardBytes_, item.Event.Text.size());
      lock.unlock();
      clipboard_(std::move(item.Event.Text));
      lock.lock();
      lastPlaced_ = std::chrono::steady_clock::now();
    } else if (item.Event.Kind == "text") {
      // One character at a time: a long text then gives its room back as it
      // is typed, and ending the road waits for one character, not all.
      InputEvent one;
      one.Kind = "text";
      std::string_view rest = item.Event.Text;
      while (!rest.empty() && !stop_ && endsAsked_ == epoch) {
        std::size_t n = 1;
        while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
        one.Text.assign(rest.substr(0, n));
        rest.remove_prefix(n);
        lock.unlock();
        injectInput(one, road_);
        lock.lock();
        if (endsAsked_ == epoch) textBytes_ -= std::min(textBytes_, n);
      }
      if (stop_) return;
    } else {
      lock.unlock();
      injectInput(item.Event, road_);
      lock.lock();
    }
    busy_ = false;
    if (queue_.empty()) {
      drained();
      idle_.notify_all();
    }
  }
}

}  // namespace farlook::host
