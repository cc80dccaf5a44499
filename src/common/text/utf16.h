#pragma once
// The UTF-16 text of Windows calls and the UTF-8 the rest of the program
// uses, both ways (text that is not well-formed comes out with U+FFFD).
#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <string>

namespace farlook {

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

// Up to the first NUL; null gives the empty text.
inline std::string fromWide(const wchar_t* w) { return w == nullptr ? std::string() : narrow(w, std::wcslen(w)); }

}  // namespace farlook
#endif
