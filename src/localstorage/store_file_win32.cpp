#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/win32_text.h"
#include "localstorage/store_file.h"

namespace tavrin::localstorage::detail {

namespace {

// How long a held store file may refuse its replacement before the save fails.
constexpr std::chrono::milliseconds kHeldWait{1000};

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
  // A name of this write's own: another instance of the program may be
  // saving beside this one, and a name left by a killed writer is skipped.
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  std::wstring wideTmp;
  // The profile folder's own access rules keep the file the user's; the
  // temporary file inherits them.
  Handle file{INVALID_HANDLE_VALUE};
  for (int tries = 0;; ++tries) {
    tmp = path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++) +
          ".tmp";
    wideTmp = core::Widen(tmp);
    file.h = CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS || tries == 100)
      return core::Fail(core::WinSysError("open", tmp, err));
  }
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
  // The content is on the disk before any name points at it.
  if (!FlushFileBuffers(file.h)) return fail("sync", GetLastError());
  CloseHandle(file.h);
  file.h = INVALID_HANDLE_VALUE;

  // Antivirus, the search indexer or a backup may hold the old file for a
  // moment, which refuses its replacement: try again for about a second.
  const std::wstring widePath = core::Widen(path);
  const auto giveUp = std::chrono::steady_clock::now() + kHeldWait;
  DWORD pauseMs = 10;
  DWORD err = 0;
  for (;;) {
    if (MoveFileExW(wideTmp.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= giveUp)
      break;
    Sleep(pauseMs);
    pauseMs = std::min<DWORD>(pauseMs * 2, 100);
  }
  DeleteFileW(wideTmp.c_str());
  return core::Fail(core::NewError("rename " + tmp + " " + path + ": " + core::WinReason(err)));
}

}  // namespace tavrin::localstorage::detail
