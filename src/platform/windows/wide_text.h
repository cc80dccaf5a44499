#pragma once
// UTF-8 to UTF-16 and back for the Windows layer's own calls, and a pointer
// as the procedure table's machine word.
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "platform/windows/procs.h"

namespace farlook::platform::windows {

inline Word asWord(const void* p) { return reinterpret_cast<Word>(p); }

inline std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const wchar_t* s, size_t len) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace farlook::platform::windows
#endif
