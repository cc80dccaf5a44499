#include "host/app/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/base/log.h"
#include "common/text/pin.h"
#include "common/base/thread_name.h"
#include "host/desktop/clipboard_bridge.h"
#include "host/desktop/monitors.h"
#include "host/frames/frame_loop.h"
#include "host/desktop/notice.h"
#include "host/app/options.h"
#include "host/sessions/registry.h"
#include "host/controllers/sessions.h"
#include "host/signaling/signaling.h"
#include "host/signaling/stun_check.h"
#include "host/signaling/tls_roots.h"
#include "platform/desktop.h"
#include "platform/prompt.h"
#include "webrtc/peer_connection.h"

#ifdef _WIN32
// windows.h (through win_text.h) comes after the project headers: its macros
// clash with names they declare.
#include "common/text/win_text.h"
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#else
#include <climits>
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif

namespace farlook::host {
namespace {

#ifdef _WIN32
// The stop request: posted once from the console handler's thread, taken by
// the main thread.
struct StopRequest {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Posted = false;
};
StopRequest gStopRequest;

void postStopRequest() {
  {
    std::lock_guard<std::mutex> lock(gStopRequest.Mu);
    gStopRequest.Posted = true;
  }
  gStopRequest.Cv.notify_one();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      postStopRequest();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns, so it does not:
      // the main thread prints the last line and ends the process itself.
      postStopRequest();
      for (;;) Sleep(INFINITE);
    default:
      return FALSE;
  }
}

void subscribe() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void waitForStopRequest() {
  std::unique_lock<std::mutex> lock(gStopRequest.Mu);
  gStopRequest.Cv.wait(lock, [] { return gStopRequest.Posted; });
}
#else
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Blocked here, before any thread starts, so that every thread inherits the
// mask and only the main thread's sigwait takes the stop signals.
void subscribe() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write on a socket whose peer went away must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

void waitForStopRequest() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}
#endif

// A task on a thread of its own, which it ends once stop is requested. At
// the thread limit the host does not end: it says so once and tries again
// every second.
template <class Task>
std::jthread startTask(const char* what, const char* threadName, Task task) {
  bool logged = false;
  for (;;) {
    try {
      return std::jthread([task, threadName](std::stop_token stop) {
        nameThisThread(threadName);
        task(stop);
      });
    } catch (const std::system_error& e) {
      if (!logged) log::line(std::string("no thread for the ") + what + " yet: " + e.what() + " (retrying...)");
      logged = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

// The host's main objects, made in the order written and ended in the
// reverse one: the tasks first (each stopped and joined), then the watchers
// that call into the sessions, the sessions, and what they all use. The
// WebRTC stack and the platform's windows are the process's, not the host's:
// they outlive it.
class Host {
 public:
  Host(const Options& opts, const Config& config, const std::string& os, const std::string& hostName)
      : desktop_(platform::systemDesktop()),
        clipboard_(registry_, platform::systemClipboard()),
        sessions_(registry_, *desktop_, {}, kConnectTimeout, clipboard_.sink()),
        notice_(
            registry_, platform::systemNotice(), [this] { sessions_.endAll(); }, kNoticePoll, settle(opts)),
        stun_(publicStunServers()),
        frames_(startTask("frame loop", "frames",
                          [this, settings = FrameSettings{opts.FPS, opts.Quality, opts.MaxWidth}](
                              std::stop_token stop) { frameLoop(settings, registry_, *desktop_, stop); })),
        monitors_(startTask("monitor watch", "monitors",
                            [this](std::stop_token stop) {
                              watchMonitors(registry_, *desktop_, std::chrono::seconds(1), stop);
                            })),
        signaling_(startTask("signaling connection", "signaling",
                             [this, session = SessionArgs{opts.Server, config.ID, config.PIN, os, hostName}](
                                 std::stop_token stop) { signalingLoop(session, sessions_, stop, {}, &stun_); })) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  // The sessions take the options' choices before any task can let a
  // controller in; the watcher is given the gate they set.
  DeskHooks settle(const Options& opts) {
    sessions_.gate()->setConfirm(opts.Confirm);
    sessions_.setFileSizeLimit(opts.MaxFileSize);
    DeskHooks desk;
    desk.Decisions = sessions_.gate();
    desk.Prompt = platform::systemPrompt();
    desk.End = [this](const std::string& id, const std::shared_ptr<const PeerEntry>& entry, const std::string& reason) {
      sessions_.end(id, entry, reason);
    };
    return desk;
  }

  std::shared_ptr<platform::Desktop> desktop_;
  Registry registry_;
  ClipboardBridge clipboard_;
  Sessions sessions_;
  NoticeWatcher notice_;
  StunCheck stun_;
  std::jthread frames_;
  std::jthread monitors_;
  std::jthread signaling_;
};

// Ends the process at once, as _Exit is meant, with status 0: the stack's
// threads (the process's) may still run, and no static object is ended under
// them. On Windows the C runtime's _exit goes through ExitProcess, which first
// runs every library's detach code while those threads are being torn down,
// and can stall on a lock one of them held (under Wine the process is then
// killed instead of ending with 0).
[[noreturn]] void endProcess() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 0);
#endif
  std::_Exit(0);
}

constexpr std::chrono::milliseconds kWayOut{2000};

// The way out is bounded: a task may be inside a call that does not end soon
// (a STUN check waiting out its timeout, a desktop call on a display that
// went away), and the person asked the host to stop now. The thread holds
// nothing that can end before it.
void endProcessWithin(std::chrono::milliseconds limit) {
  try {
    std::thread([limit] {
      std::this_thread::sleep_for(limit);
      endProcess();
    }).detach();
  } catch (const std::system_error&) {
    endProcess();  // no thread to bound the way out: end without it
  }
}

}  // namespace

std::string_view osName() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string hostNameOr(std::string name, std::string_view os) {
  if (name.empty()) return std::string(os);
  return name;
}

std::string hostName(std::string_view os) {
  std::string name;
#ifdef _WIN32
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size > 0) {
    std::wstring buf(size, L'\0');
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
      buf.resize(size);
      name = fromWide(buf.c_str());
    }
  }
#else
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) name = buf;
#endif
  return hostNameOr(std::move(name), os);
}

std::string banner(const Config& config, std::string_view os, std::string_view host) {
  const std::string rule(40, '=');
  std::string out;
  out += rule + "\n";
  out += "  Farlook Host\n";
  out += "  ID:   " + formatID(config.ID) + "\n";
  out += "  PIN:  " + config.PIN + "\n";
  out += "  OS:   " + std::string(os) + " (" + std::string(host) + ")\n";
  out += rule + "\n";
  return out;
}

std::vector<std::string> commandLine(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide != nullptr) {
    for (int i = 0; i < n; ++i) args.push_back(fromWide(wide[i]));
    LocalFree(wide);
  }
#else
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
#endif
  return args;
}

int run(std::span<const std::string> args) {
  initializeOpenSsl();
#ifdef _WIN32
  // The C runtime's text mode would end every line in CR LF; the program's
  // lines end in a line feed alone, as on every system. The log writes to
  // descriptor 2 directly, so the mode is set on the descriptors.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string program = args.empty() ? std::string() : args[0];
  const std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  ParseResult parsed = parseOptions(program, rest);
  if (parsed.Result != ParseResult::Outcome::Run) {
    std::fputs(parsed.Stderr.c_str(), stderr);
    std::fflush(stderr);
    return parsed.ExitStatus;
  }
  const Options opts = parsed.Values;

  const Config config = loadOrCreateConfig(opts.ID, opts.PIN);
  const std::string os(osName());
  const std::string name = hostName(os);

  // Subscribed before the banner is shown, so that a stop signal given as soon as
  // the banner is visible already takes the shutdown road.
  subscribe();

  const std::string text = banner(config, os, name);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  webrtc::initialize();
  {
    const Host host(opts, config, os, name);
    waitForStopRequest();
    log::end();  // the stop line stays the last, as the sessions are taken down behind it
    std::fputs("\nStopping Farlook Host...\n", stdout);
    std::fflush(stdout);
    endProcessWithin(kWayOut);
  }  // the host's tasks are stopped and joined, and its objects ended
  endProcess();
}

}  // namespace farlook::host
