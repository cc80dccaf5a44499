#include "host/app/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// A task on a thread of its own. At the thread limit the host does not end:
// it says so once and tries again every second.
void startTask(const char* what, const char* threadName, const std::function<void()>& task) {
  bool logged = false;
  for (;;) {
    try {
      std::thread([task, threadName] {
        nameThisThread(threadName);
        task();
      }).detach();
      return;
    } catch (const std::system_error& e) {
      if (!logged) log::line(std::string("no thread for the ") + what + " yet: " + e.what() + " (retrying...)");
      logged = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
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
  const std::string host = hostName(os);

  // Subscribed before the banner is shown, so that a stop signal given as soon as
  // the banner is visible already takes the shutdown road.
  subscribe();

  const std::string text = banner(config, os, host);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  // Never destroyed: the process ends with _Exit while the tasks still run.
  auto* registry = new Registry();
  webrtc::initialize();
  std::shared_ptr<platform::Desktop> desktop = platform::systemDesktop();
  auto* sessions = new Sessions(*registry, *desktop);
  bridgeClipboard(*registry, platform::systemClipboard());
  sessions->gate()->setConfirm(opts.Confirm);
  sessions->setFileSizeLimit(opts.MaxFileSize);
  DeskHooks desk;
  desk.Decisions = sessions->gate();
  desk.Prompt = platform::systemPrompt();
  desk.End = [sessions](const std::string& id, const std::shared_ptr<const PeerEntry>& entry,
                        const std::string& reason) { sessions->end(id, entry, reason); };
  auto* notice = new NoticeWatcher(
      *registry, platform::systemNotice(), [sessions] { sessions->endAll(); }, kNoticePoll, std::move(desk));
  (void)notice;

  const FrameSettings frames{opts.FPS, opts.Quality, opts.MaxWidth};
  startTask("frame loop", "frames", [frames, registry, desktop] { frameLoop(frames, *registry, *desktop); });
  startTask("monitor watch", "monitors", [registry, desktop] { watchMonitors(*registry, *desktop); });
  const SessionArgs session{opts.Server, config.ID, config.PIN, os, host};
  startTask("signaling connection", "signaling", [session, sessions] { signalingLoop(session, *sessions); });

  waitForStopRequest();
  std::fputs("\nStopping Farlook Host...\n", stdout);
  std::fflush(stdout);
#ifdef _WIN32
  // At once, as _Exit is meant: the C runtime's _exit goes through
  // ExitProcess, which first runs every library's detach code while the
  // tasks' threads are being torn down, and can stall on a lock one of them
  // held (under Wine the process is then killed instead of ending with 0).
  TerminateProcess(GetCurrentProcess(), 0);
#endif
  std::_Exit(0);
}

}  // namespace farlook::host
