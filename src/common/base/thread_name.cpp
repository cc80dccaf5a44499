#include "common/base/thread_name.h"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace farlook {

#ifdef _WIN32
void nameThisThread(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetDescription set = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (set == nullptr) return;
  // The names are ASCII: each byte widens to one UTF-16 unit.
  std::wstring wide(name.begin(), name.end());
  set(GetCurrentThread(), wide.c_str());
}
#else
void nameThisThread(std::string_view name) {
  // The kernel refuses names of 16 bytes or more instead of cutting them.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}
#endif

}  // namespace farlook
