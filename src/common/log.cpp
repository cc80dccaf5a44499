#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace farlook::log {

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);  // MinGW's runtime has no localtime_r
#else
  localtime_r(&now, &local);
#endif
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + text.size() + 1);
  out.append(prefix, n).append(text).push_back('\n');
  // One write(2) per line keeps concurrent lines whole.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace farlook::log
