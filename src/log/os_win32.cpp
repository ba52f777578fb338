#include <windows.h>

#include "core/win32_text.h"
#include "log/os.h"

namespace tavrin::log::os {

namespace {

using core::Widen;
using core::WinSysError;

}  // namespace

core::Result<void> WriteStd(StdStream stream, std::string_view data) {
  const char* name = stream == StdStream::STDOUT_STREAM ? "stdout" : "stderr";
  HANDLE h =
      GetStdHandle(stream == StdStream::STDOUT_STREAM ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A program without a console has no such stream: nothing to write to.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  DWORD consoleMode = 0;
  if (GetConsoleMode(h, &consoleMode)) {
    // A console shows UTF-16 text right whatever its code page.
    const std::wstring wide = Widen(data);
    DWORD n = 0;
    if (!WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr))
      return core::Fail(WinSysError("write", name, GetLastError()));
    return {};
  }
  while (!data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr))
      return core::Fail(WinSysError("write", name, GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

void LocalTime(std::time_t secs, std::tm& tm, long& offsetSeconds) {
  localtime_s(&tm, &secs);
  // The local fields read as UTC, less the instant itself.
  std::tm copy = tm;
  offsetSeconds = static_cast<long>(_mkgmtime(&copy) - secs);
}

}  // namespace tavrin::log::os
