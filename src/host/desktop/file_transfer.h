#pragma once
// Files between a controller and the host, on the session's `files` channel
// (ordered, reliable), which the host opens only for a controller that asks
// with frame_options "files". One transfer at a time each way; the same
// conversation serves both ways (the README has the table):
//   sender:   {"type":"file_offer","name":N,"size":S,"sha256":H}
//   receiver: {"type":"file_accept","name":SAFE} or {"type":"file_error","reason":R}
//   sender:   binary chunks of at most 64 KiB, S bytes in all
//   sender:   {"type":"file_end"}
//   receiver: {"type":"file_done","name":SAVED} or {"type":"file_error",...}
// The sender stops with {"type":"file_cancel"} (answered with
// {"type":"file_cancelled"}), the receiver with a file_error at any time.
// Binary messages and offers, ends and cancels are the other side's
// sending; accepts, dones, errors and cancelleds answer our own. The bytes
// that come in go to a hidden temporary file in the downloads folder, which
// is renamed to the offered name (made safe, never overwriting) only when
// the size and the SHA-256 match; anything else removes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <chrono>

#include "common/json/signal_msg.h"
#include "webrtc/peer_connection.h"

namespace farlook::host {

inline constexpr size_t kFileChunkLimit = 65536;
inline constexpr uint64_t kDefaultFileSizeLimit = uint64_t{2} << 30;  // 2 GiB

// A file name that is safe to create in a folder of its own on Linux and on
// Windows: the last path part only, no control or reserved characters, no
// leading dot or blank, no trailing dot or blank, no device name (CON, COM1,
// ...), at most 200 bytes of UTF-8 with the extension kept; "file" when
// nothing is left.
std::string sanitizeFileName(std::string_view name);

// "name (2).ext" for n = 2: the name used when "name.ext" is taken.
std::string numberedFileName(std::string_view name, int n);

// The user's downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs, else
// ~/Downloads on Linux; the known Downloads folder on Windows. Empty when
// there is no home to put it in.
std::string downloadsFolder();

class FileReceiver {
 public:
  // reply sends one JSON message back on the files channel; folder is made
  // when missing.
  FileReceiver(std::string folder, uint64_t sizeLimit, std::function<void(const std::string&)> reply,
               std::string sessionID);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // One message of the files channel, in order (those of our own sending
  // are answered as unknown: FileRoad takes those apart first).
  void onMessage(std::span<const uint8_t> payload, bool binary);
  // A chunk, and a text message already read.
  void chunk(std::span<const uint8_t> bytes);
  void handle(const SignalMsg& message);
  // When set and true at an offer, the offer waits for answer() (the
  // person at the desktop is asked first).
  void askFirst(std::function<bool()> ask);
  // The person's answer to a waiting offer.
  void answer(bool accept);
  // Ends the running transfer from the host's side, telling the controller
  // (the notice's Cancel, a question left unanswered); chunks still on their
  // way are dropped without a word.
  void cancel(const std::string& reason);
  // Ends a transfer from the host's side (the channel closed, the session
  // ended): nothing is kept.
  void abort();

  // For the notice and tests: whether a transfer runs, and its progress.
  struct Progress {
    bool Active = false;
    bool Asking = false;  // waits for the person's answer
    std::string Name;
    uint64_t Received = 0;
    uint64_t Size = 0;
    std::chrono::steady_clock::time_point Since;  // of the offer
  };
  Progress progress() const;

 private:
  struct Transfer;
  void offer(const SignalMsg& message);
  void start();
  void finish();
  void fail(const std::string& reason);
  void drop();

  const std::string folder_;
  const uint64_t sizeLimit_;
  const std::function<void(const std::string&)> reply_;
  const std::string sessionID_;
  mutable std::mutex mu_;  // guards transfer_, asking_ and ask_ against the other threads
  std::unique_ptr<Transfer> transfer_;
  bool asking_ = false;      // transfer_ waits for answer(); its file is not made yet
  bool discarding_ = false;  // we ended a transfer: its chunks still coming are dropped
  std::function<bool()> ask_;
};

// Files from the host to the controller of one channel, one at a time: the
// file is hashed, offered, sent in chunks of at most 64 KiB while the
// channel holds less than 1 MiB, and ended, on a thread of its own.
class FileSender {
 public:
  FileSender(std::weak_ptr<webrtc::DataChannel> channel, std::string sessionID);
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Starts sending the file at path (UTF-8); false with why when one is
  // still being sent or the file cannot be read.
  bool start(const std::string& path, std::string* why = nullptr);
  // The controller's answers: file_accept, file_done, file_error, file_cancelled.
  void handle(const SignalMsg& message);
  // Stops the running transfer, telling the controller.
  void cancel();

  struct Progress {
    bool Active = false;
    bool Waiting = false;  // offered, not yet accepted
    std::string Name;
    uint64_t Sent = 0;
    uint64_t Size = 0;
  };
  Progress progress() const;
  // How the last transfer ended, in words ("" while one runs or none ran).
  std::string lastResult() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The files road of one session: the channel's messages go to the receiver
// or the sender, and the notice asks and steers both through it.
class FileRoad {
 public:
  FileRoad(std::weak_ptr<webrtc::DataChannel> channel, std::string folder, uint64_t sizeLimit, std::string sessionID);
  void onMessage(std::span<const uint8_t> payload, bool binary);
  bool open() const;  // the channel is open
  FileReceiver& receiver() { return receiver_; }
  FileSender& sender() { return sender_; }
  // Both ways, from the host's side.
  void cancel();

 private:
  std::weak_ptr<webrtc::DataChannel> channel_;
  FileReceiver receiver_;
  FileSender sender_;
};

// Where a session keeps its road once the controller asked for one: made
// with the session, filled when the channel is opened.
class FileSlot {
 public:
  void set(std::shared_ptr<FileRoad> road) {
    std::lock_guard lock(mu_);
    road_ = std::move(road);
  }
  std::shared_ptr<FileRoad> get() const {
    std::lock_guard lock(mu_);
    return road_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<FileRoad> road_;
};

}  // namespace farlook::host
