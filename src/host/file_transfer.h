#pragma once
// Files from a controller to the host, on the session's `files` channel
// (ordered, reliable), which the host opens only for a controller that asks
// with frame_options "files". One transfer at a time:
//   controller: {"type":"file_offer","name":N,"size":S,"sha256":H}  (text)
//   host:       {"type":"file_accept"} or {"type":"file_error","reason":R}
//   controller: binary chunks of at most 64 KiB, S bytes in all
//   controller: {"type":"file_end"}
//   host:       {"type":"file_done","name":SAVED} or {"type":"file_error",...}
// Either side may send {"type":"file_cancel"} at any time; the host answers
// a controller's with {"type":"file_cancelled"}. The bytes go to a hidden
// temporary file in the downloads folder, which is renamed to the offered
// name (made safe, never overwriting) only when the size and the SHA-256
// match; anything else removes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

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

  // One message of the files channel, in order.
  void onMessage(std::span<const uint8_t> payload, bool binary);
  // Ends a transfer from the host's side (the channel closed, the session
  // ended): nothing is kept.
  void abort();

  // For the notice and tests: whether a transfer runs, and its progress.
  struct Progress {
    bool Active = false;
    std::string Name;
    uint64_t Received = 0;
    uint64_t Size = 0;
  };
  Progress progress() const;

 private:
  struct Transfer;
  void offer(const boost::json::object& message);
  void chunk(std::span<const uint8_t> bytes);
  void finish();
  void fail(const std::string& reason);
  void drop();

  const std::string folder_;
  const uint64_t sizeLimit_;
  const std::function<void(const std::string&)> reply_;
  const std::string sessionID_;
  mutable std::mutex mu_;  // guards transfer_ against progress()
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace farlook::host
