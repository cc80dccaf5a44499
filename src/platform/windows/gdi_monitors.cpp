#include "platform/windows/gdi_monitors.h"

#include <string>

namespace farlook::platform::windows {
namespace {

struct Enumeration {
  const ProcTable* Procs;
  std::vector<Monitor>* Out;
};

// UTF-16 up to its first NUL as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8(const char16_t* s, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && s[i] != 0; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < max && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

Word FARLOOK_WINAPI onMonitor(Word hMonitor, Word /*hdc*/, Word /*rect*/, Word data) {
  auto* e = reinterpret_cast<Enumeration*>(data);
  monitorInfoEx info;
  info.CbSize = sizeof(info);
  if (e->Procs->GetMonitorInfoW(hMonitor, reinterpret_cast<Word>(&info)) == 0) return 1;
  Monitor m;
  m.Index = static_cast<int64_t>(e->Out->size());
  m.Name = utf8(info.SzDevice, 32);
  m.Bounds = {{info.Monitor[0], info.Monitor[1]}, {info.Monitor[2], info.Monitor[3]}};
  m.Primary = (info.DwFlags & kMonitorInfoPrimary) != 0;
  e->Out->push_back(std::move(m));
  return 1;  // go on
}

}  // namespace

std::vector<Monitor> listMonitors(const ProcTable& procs) {
  std::vector<Monitor> out;
  Enumeration e{&procs, &out};
  if (procs.EnumDisplayMonitors(0, 0, reinterpret_cast<Word>(&onMonitor), reinterpret_cast<Word>(&e)) == 0) return {};
  return out;
}

}  // namespace farlook::platform::windows
