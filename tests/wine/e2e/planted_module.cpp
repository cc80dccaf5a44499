// A DLL that a test plants where OpenSSL would look for a module: loaded into
// a process, it leaves a file beside itself (its own path plus ".loaded") that
// names the process, so the test sees whether anything loaded it. Probe is an
// entry point for rundll32, to show that loading it does leave the file.
#include <windows.h>

#include <string>

namespace {

void leaveMark(HINSTANCE self) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring mark = std::wstring(path, n) + L".loaded";
  HANDLE file = CreateFileW(mark.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  wchar_t exe[MAX_PATH];
  const DWORD m = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  char line[MAX_PATH * 3 + 2];
  int len = WideCharToMultiByte(CP_UTF8, 0, exe, static_cast<int>(m), line, sizeof line - 1, nullptr, nullptr);
  if (len < 0) len = 0;
  line[len++] = '\n';
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(len), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) leaveMark(self);
  return TRUE;
}

extern "C" __declspec(dllexport) void CALLBACK Probe(HWND, HINSTANCE, LPSTR, int) {}
