// The WebSocket client's entry point and its one I/O thread. The links
// themselves (Beast) are in ws_client_tcp.cpp and ws_client_tls.cpp.
#include "host/signaling/ws_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/base/thread_name.h"
#include "host/signaling/ws_io.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace farlook::host {
namespace detail {
namespace {

namespace asio = boost::asio;

// The one I/O thread of every signaling connection of the process. It is made
// on the first dial and lives as long as the process; when it cannot be made
// (the process is at its thread limit) the dial fails and the next one tries
// again, instead of the process ending.
class IoThread {
 public:
  static asio::io_context* get(std::string& error) {
    static std::mutex mu;
    static IoThread* current = nullptr;  // never destroyed: the process ends with _Exit
    std::lock_guard<std::mutex> lock(mu);
#ifndef _WIN32
    // The child of a fork has none of its parent's threads.
    if (current != nullptr && current->pid_ != ::getpid()) current = nullptr;
#endif
    if (current != nullptr) return &current->ioc_;
    auto made = std::make_unique<IoThread>();
    try {
      std::thread([io = made.get()] { io->run(); }).detach();
    } catch (const std::system_error& e) {
      error = std::string("no thread for the connection: ") + e.what();
      return nullptr;
    }
    current = made.release();
    return &current->ioc_;
  }

 private:
  void run() {
    nameThisThread("ws-io");
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception&) {
        // A handler's fault ends only that handler; the thread goes on.
      }
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
#ifndef _WIN32
  pid_t pid_ = ::getpid();
#endif
};

}  // namespace

asio::io_context* signalingIo(std::string& error) { return IoThread::get(error); }

}  // namespace detail

std::unique_ptr<WsClient> WsClient::dial(const DialTarget& target, const std::optional<ProxyURL>& proxy,
                                         std::chrono::milliseconds timeout, std::chrono::milliseconds deadLink,
                                         std::string& error, std::stop_token stop) {
  if (target.TLS) return detail::dialTls(target, proxy, timeout, deadLink, error, std::move(stop));
  return detail::dialPlain(target, proxy, timeout, deadLink, error, std::move(stop));
}

}  // namespace farlook::host
