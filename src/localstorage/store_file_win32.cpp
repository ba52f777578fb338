#include <windows.h>

#include <algorithm>

#include "core/win32_text.h"
#include "localstorage/store_file.h"

namespace tavrin::localstorage::detail {

namespace {

// Closes the handle when the scope ends.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

core::Result<bool> fileExists(const std::string& path) {
  if (GetFileAttributesW(core::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return core::Fail(core::WinSysError("stat", path, err));
}

core::Result<std::string> readWhole(const std::string& path) {
  // Shared for every kind of access: a writer's replacement may land meanwhile.
  Handle file{CreateFileW(core::Widen(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE)
    return core::Fail(core::WinSysError("open", path, GetLastError()));
  std::string text;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buf, sizeof buf, &n, nullptr))
      return core::Fail(core::WinSysError("read", path, GetLastError()));
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

core::Result<void> replaceFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  const std::wstring wideTmp = core::Widen(tmp);
  // The profile folder's own access rules keep the file the user's; the
  // temporary file inherits them.
  Handle file{CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE)
    return core::Fail(core::WinSysError("open", tmp, GetLastError()));
  auto fail = [&](std::string_view op, DWORD err) {
    CloseHandle(file.h);
    file.h = INVALID_HANDLE_VALUE;
    DeleteFileW(wideTmp.c_str());
    return core::Fail(core::WinSysError(op, tmp, err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(file.h, bytes.data() + done, chunk, &n, nullptr))
      return fail("write", GetLastError());
    done += n;
  }
  if (!FlushFileBuffers(file.h)) return fail("sync", GetLastError());
  CloseHandle(file.h);
  file.h = INVALID_HANDLE_VALUE;
  // One step that replaces the old file, flushed before it returns.
  if (!MoveFileExW(wideTmp.c_str(), core::Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(wideTmp.c_str());
    return core::Fail(core::NewError("rename " + tmp + " " + path + ": " + core::WinReason(err)));
  }
  return {};
}

}  // namespace tavrin::localstorage::detail
