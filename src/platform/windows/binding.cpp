// Lazy binding of the Windows procedures. Nothing is loaded until a procedure
// is first called; then its library is loaded once and its address looked up
// once, each under a lock of its own, and the address is published atomically
// so that every later call reads it without locking. First calls may come from
// the frame loop and from input threads at the same time.
#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "platform/windows/procs.h"

namespace farlook::platform::windows {
namespace {

struct Library {
  explicit Library(const wchar_t* name) : Name(name) {}
  const wchar_t* Name;
  std::mutex Mu;
  bool Tried = false;
  std::atomic<HMODULE> Handle{nullptr};
};

Library user32(L"user32.dll");
Library gdi32(L"gdi32.dll");
Library comdlg32(L"comdlg32.dll");  // loaded only when the person picks a file to send

HMODULE load(Library& lib) {
  if (HMODULE h = lib.Handle.load(std::memory_order_acquire)) return h;
  std::lock_guard lock(lib.Mu);
  if (!lib.Tried) {
    lib.Tried = true;
    lib.Handle.store(LoadLibraryW(lib.Name), std::memory_order_release);
  }
  return lib.Handle.load(std::memory_order_relaxed);
}

struct Procedure {
  Procedure(Library& lib, const char* name) : Lib(lib), Name(name) {}
  Library& Lib;
  const char* Name;
  std::mutex Mu;
  bool Tried = false;
  std::atomic<FARPROC> Address{nullptr};
};

// Declaration order of the table; the index of each entry names its slot.
#define FARLOOK_PROCEDURES(X)      \
  X(user32, GetSystemMetrics)      \
  X(user32, GetDC)                 \
  X(user32, ReleaseDC)             \
  X(user32, SetCursorPos)          \
  X(user32, mouse_event)           \
  X(user32, keybd_event)           \
  X(user32, SendInput)             \
  X(user32, GetCursorInfo)         \
  X(user32, GetIconInfo)           \
  X(user32, DrawIconEx)            \
  X(user32, LoadCursorW)           \
  X(user32, EnumDisplayMonitors)   \
  X(user32, GetMonitorInfoW)       \
  X(gdi32, CreateCompatibleDC)     \
  X(gdi32, CreateCompatibleBitmap) \
  X(gdi32, SelectObject)           \
  X(gdi32, BitBlt)                 \
  X(gdi32, GetDIBits)              \
  X(gdi32, DeleteObject)           \
  X(gdi32, DeleteDC)               \
  X(gdi32, PatBlt)

#define FARLOOK_WINDOW_PROCEDURES(X)    \
  X(user32, RegisterClassExW)           \
  X(user32, CreateWindowExW)            \
  X(user32, DestroyWindow)              \
  X(user32, DefWindowProcW)             \
  X(user32, ShowWindow)                 \
  X(user32, SetWindowTextW)             \
  X(user32, SetWindowDisplayAffinity)   \
  X(user32, GetMessageW)                \
  X(user32, TranslateMessage)           \
  X(user32, DispatchMessageW)           \
  X(user32, PostMessageW)               \
  X(user32, SetTimer)                   \
  X(user32, SetWindowPos)               \
  X(user32, OpenClipboard)              \
  X(user32, CloseClipboard)             \
  X(user32, EmptyClipboard)             \
  X(user32, SetClipboardData)           \
  X(user32, GetClipboardData)           \
  X(user32, IsClipboardFormatAvailable) \
  X(user32, GetClipboardSequenceNumber) \
  X(comdlg32, GetOpenFileNameW)

enum ProcIndex : size_t {
#define FARLOOK_INDEX(lib, name) k_##name,
  FARLOOK_PROCEDURES(FARLOOK_INDEX) FARLOOK_WINDOW_PROCEDURES(FARLOOK_INDEX)
#undef FARLOOK_INDEX
      kProcCount
};

Procedure procedures[kProcCount] = {
#define FARLOOK_ENTRY(lib, name) {lib, #name},
    FARLOOK_PROCEDURES(FARLOOK_ENTRY) FARLOOK_WINDOW_PROCEDURES(FARLOOK_ENTRY)
#undef FARLOOK_ENTRY
};

FARPROC resolve(Procedure& proc) {
  if (FARPROC f = proc.Address.load(std::memory_order_acquire)) return f;
  std::lock_guard lock(proc.Mu);
  if (!proc.Tried) {
    proc.Tried = true;
    HMODULE lib = load(proc.Lib);
    proc.Address.store(lib ? GetProcAddress(lib, proc.Name) : nullptr, std::memory_order_release);
  }
  return proc.Address.load(std::memory_order_relaxed);
}

// One entry point per slot: resolves its procedure and forwards the words.
template <size_t Index, class Fn>
struct Stub;

template <size_t Index, class... Args>
struct Stub<Index, Word(FARLOOK_WINAPI*)(Args...)> {
  using Fn = Word(FARLOOK_WINAPI*)(Args...);
  static Word FARLOOK_WINAPI call(Args... args) {
    FARPROC f = resolve(procedures[Index]);
    if (f == nullptr) return 0;
    // The generic void(*)() step keeps the cast between procedure types explicit.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(f))(args...);
  }
};

const ProcTable table = {
#define FARLOOK_SLOT(lib, name) .name = &Stub<k_##name, decltype(ProcTable::name)>::call,
    FARLOOK_PROCEDURES(FARLOOK_SLOT)
#undef FARLOOK_SLOT
};

const WindowProcTable windowTable = {
#define FARLOOK_SLOT(lib, name) .name = &Stub<k_##name, decltype(WindowProcTable::name)>::call,
    FARLOOK_WINDOW_PROCEDURES(FARLOOK_SLOT)
#undef FARLOOK_SLOT
};

}  // namespace

const ProcTable& systemProcs() { return table; }
const WindowProcTable& systemWindowProcs() { return windowTable; }

}  // namespace farlook::platform::windows

#endif  // _WIN32
