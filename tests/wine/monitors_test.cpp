// Under Wine on Xvfb: the Windows layer's list of monitors through the real
// EnumDisplayMonitors and GetMonitorInfoW. Xvfb has one screen, so Windows
// sees one monitor: primary, at 0, 0, the X screen's size, named like a
// display device. Prints each failed check and exits with the number of failures.
#include "platform/desktop.h"
#include "platform/windows/gdi_monitors.h"
#include "platform/windows/procs.h"

#include <windows.h>

#include "support/win32_check.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using farlook::platform::Monitor;
using farlook::testsupport::failures;

int main() {
  int w = 0, h = 0;
  const char* screen = std::getenv("FARLOOK_X_SCREEN");
  CHECK(screen != nullptr && std::sscanf(screen, "%dx%d", &w, &h) == 2);

  // First calls into the lazily bound table from several threads at once.
  std::vector<std::vector<Monitor>> lists(3);
  {
    std::vector<std::thread> threads;
    for (auto& list : lists) threads.emplace_back([&list] { list = farlook::platform::systemDesktop()->monitors(); });
    for (auto& t : threads) t.join();
  }
  for (const auto& list : lists) CHECK(list == lists[0]);

  const std::vector<Monitor> list = farlook::platform::windows::listMonitors(farlook::platform::windows::systemProcs());
  for (const Monitor& m : list)
    std::printf("monitor %lld '%s' %lld,%lld-%lld,%lld%s\n", static_cast<long long>(m.Index), m.Name.c_str(),
                static_cast<long long>(m.Bounds.Min.X), static_cast<long long>(m.Bounds.Min.Y),
                static_cast<long long>(m.Bounds.Max.X), static_cast<long long>(m.Bounds.Max.Y),
                m.Primary ? " primary" : "");
  CHECK(list == lists[0]);
  CHECK(list.size() == 1);
  if (list.size() == 1) {
    CHECK(list[0].Index == 0);
    CHECK(list[0].Primary);
    CHECK(list[0].Bounds.Min.X == 0 && list[0].Bounds.Min.Y == 0);
    CHECK(list[0].Bounds.Max.X == w && list[0].Bounds.Max.Y == h);
    CHECK(list[0].Name.rfind("\\\\.\\DISPLAY", 0) == 0);
  }
  return failures;
}
