/*
 * Reads, writes, replaces and removes files through the wide-character Win32 calls, with Widen and
 * Narrow converting names at the border. Replace fills and flushes a temporary file, closes it and
 * moves it over the target, trying again for a while if another program holds the old file.
 * Overwrite and AppendFile write into the named file itself. Files opened under their real names
 * share reading, writing and deletion, so they can be renamed or replaced while open. GetLastError
 * is read before any cleanup, which could change it.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/file.h"
#include "core/win32_text.h"

namespace tavrin::core::file {

namespace {

// How long a held file may refuse its replacement before the write fails.
constexpr std::chrono::milliseconds kHeldWait{1000};

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  // The failure value has every bit set, the directory bit included, so it must be ruled out
  // first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the walk down a path starts: past "C:\", "\\server\share\" or "\".
std::size_t firstPart(const std::string& path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    std::size_t pos = path.find_first_of("/\\", 2);                          // after the server
    if (pos != std::string::npos) pos = path.find_first_of("/\\", pos + 1);  // after the share
    // "\\srv\share\a" gives 12, the index of "a". Without anything after the share the whole
    // length is returned, and the search for a further separator finds none.
    return pos == std::string::npos ? path.size() : pos + 1;
  }
  // "C:\a" gives 3; "C:a", relative to the drive's current folder, gives 2.
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
  return isSeparator(path[0]) ? 1 : 0;
}

// Another program's handle, opened without delete sharing, is in the way.
bool heldBy(DWORD err) {
  // Access denied is also the answer for a plain lack of rights, so in Replace such a refusal is
  // retried for the full wait before it is reported.
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
}

// Closes the handle when the scope ends.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // The reset lets an explicit Close be followed by the destructor without a second CloseHandle.
    h = INVALID_HANDLE_VALUE;
  }
};

Result<void> writeAll(HANDLE h, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length. The cap of 1 MiB keeps the cast lossless: 2.5 MiB goes out
    // as 1, 1 and 0.5.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr))
      return Fail(WinSysError("write", shown, GetLastError()));
    // Success with nothing written would otherwise repeat the loop without end.
    if (n == 0) return Fail(WinSysError("write", shown, ERROR_WRITE_FAULT));
    data.remove_prefix(n);
  }
  return {};
}

// Appends only, and lets others read, rename and delete the file while it is
// open: a second instance's writer, or a reader, must not block a rotation.
HANDLE openForAppend(const std::string& path, DWORD disposition) {
  // Having append access without general write access makes the system put each write at the end
  // of the file.
  return CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::string_view Separators() {
  return "/\\";
}

// Either separator at the end of dir is accepted; an empty dir yields the bare name.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

Result<std::optional<Info>> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    // A missing parent folder counts as a missing file, not as an error.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    if (err == ERROR_DIRECTORY)
      return Fail(WithCause(WinSysError("stat", path, err).Message(), NotAFolder()));
    return Fail(WinSysError("stat", path, err));
  }
  // The cast comes before the shift because a 32-bit value cannot be shifted by 32. High 1 and low
  // 5 make 4294967301.
  const auto size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // These attributes hold no POSIX permission bits, so the mode is 0.
  return Info{.size = size, .mode = 0};
}

// Any failure reads as absent, a refused access included.
bool Exists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty() || isDirectory(dir)) return {};
  // "C:\a\b" starts at 3 and tries "C:\a", then the whole path once pos is npos.
  for (std::size_t pos = dir.find_first_of("/\\", firstPart(dir));;
       pos = dir.find_first_of("/\\", pos + 1)) {
    const std::string part = dir.substr(0, pos);
    // Doubled or trailing separators give a part such as "C:\a\", whose folder was handled one
    // step before.
    if (!part.empty() && !isSeparator(part.back()) &&
        !CreateDirectoryW(Widen(part).c_str(), nullptr)) {
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return Fail(WinSysError("mkdir", part, err));
      // A plain file of that name also reports ERROR_ALREADY_EXISTS, so the kind must be checked.
      if (!isDirectory(part)) return Fail(WinSysError("mkdir", part, ERROR_DIRECTORY));
    }
    if (pos == std::string::npos) return {};
  }
}

Result<std::string> ReadWhole(const std::string& path) {
  // Shared for every kind of access: a writer's replacement may land meanwhile.
  Handle file{CreateFileW(Widen(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return Fail(WinSysError("open", path, GetLastError()));
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buf, sizeof buf, &n, nullptr))
      return Fail(WinSysError("read", path, GetLastError()));
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

// Of the options only tempSuffix has an effect here. The old file stays in place until the move
// succeeds, and any failure after the temporary file is made deletes it.
Result<void> Replace(const std::string& path, std::string_view bytes,
                     const ReplaceOptions& options) {
  // A name of this write's own: another instance of the program may be
  // saving beside this one, and a name left by a killed writer is passed by.
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  std::wstring wideTmp;
  // The folder's own access rules keep the file the user's; the temporary
  // file inherits them.
  Handle file;
  // A taken name leads to another try, with a fresh serial or after deleting the fixed name again;
  // other errors end the loop at once.
  for (int tries = 0;; ++tries) {
    if (options.tempSuffix.empty()) {
      tmp = path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++) +
            ".tmp";
      wideTmp = Widen(tmp);
    } else {
      tmp = path + options.tempSuffix;
      wideTmp = Widen(tmp);
      DeleteFileW(wideTmp.c_str());
    }
    // Share mode 0 keeps everyone else from opening the half-written file, and CREATE_NEW refuses
    // a name that exists.
    file.h = CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS || tries == 100) return Fail(WinSysError("open", tmp, err));
  }
  // The handle must go first: it was opened without delete sharing, so DeleteFileW would fail
  // while it is open.
  auto dropTemporary = [&] {
    file.Close();
    DeleteFileW(wideTmp.c_str());
  };
  if (auto written = writeAll(file.h, bytes, tmp); !written) {
    dropTemporary();
    return written;
  }
  // The content is on the disk before any name points at it.
  if (!FlushFileBuffers(file.h)) {
    const DWORD err = GetLastError();
    dropTemporary();
    return Fail(WinSysError("sync", tmp, err));
  }
  // The move needs delete access to the temporary file, which this handle's share mode denies even
  // to its own process.
  file.Close();

  // Antivirus, the search indexer or a backup may hold the old file for a
  // moment, which refuses its replacement: try again for about a second.
  const std::wstring widePath = Widen(path);
  // A steady clock keeps the wait right when the system time is changed.
  const auto giveUp = std::chrono::steady_clock::now() + kHeldWait;
  DWORD pauseMs = 10;
  DWORD err = 0;
  for (;;) {
    if (MoveFileExW(wideTmp.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    err = GetLastError();
    // The deadline is checked only after a failed move, so at least one attempt is made. The
    // calling thread sleeps between attempts.
    if (!heldBy(err) || std::chrono::steady_clock::now() >= giveUp) break;
    Sleep(pauseMs);
    // The pauses run 10, 20, 40, 80 and then 100 ms.
    pauseMs = std::min<DWORD>(pauseMs * 2, 100);
  }
  DeleteFileW(wideTmp.c_str());
  return Fail(NewError("rename " + tmp + " " + path + ": " + WinReason(err)));
}

// The file must exist and is emptied on opening, so a failed write leaves it short. Handle closes
// it on every return.
Result<void> Overwrite(const std::string& path, std::string_view bytes) {
  Handle file{CreateFileW(Widen(path).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return Fail(WinSysError("open", path, GetLastError()));
  if (auto written = writeAll(file.h, bytes, path); !written) return written;
  if (!FlushFileBuffers(file.h)) return Fail(WinSysError("sync", path, GetLastError()));
  return {};
}

// Without MOVEFILE_REPLACE_EXISTING an existing file at `to` makes this fail. The write-through
// flag holds the return until the move has reached the disk.
Result<void> Rename(const std::string& from, const std::string& to) {
  if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = GetLastError();
  const Error failed = WinSysError("rename", from + " " + to, err);
  // Held as the cause marks a refusal that may pass, so that callers need not know the system's
  // codes.
  if (heldBy(err)) return Fail(WithCause(failed.Message(), Held()));
  return Fail(failed);
}

// Returns bare names; a folder that cannot be searched gives an empty list.
std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(Widen(dir + "\\*").c_str(), FindExInfoBasic, &found,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    // The directory bit also drops "." and "..", and the reparse bit drops symbolic links. In a
    // do-while loop `continue` goes to the condition, so the search still advances.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    names.push_back(Narrow(found.cFileName));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

Result<void> Remove(const std::string& path) {
  if (DeleteFileW(Widen(path).c_str())) return {};
  const DWORD err = GetLastError();
  // A file already gone counts as removed.
  if (err == ERROR_FILE_NOT_FOUND) return {};
  return Fail(WinSysError("remove", path, err));
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kClosed;
}

// Closes its own file before taking over the other's; the self check keeps it from closing the
// handle it is to keep.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kClosed;
  }
  return *this;
}

// Any failure gives a default-built AppendFile, without the reason.
AppendFile AppendFile::OpenExisting(const std::string& path) {
  HANDLE h = openForAppend(path, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return AppendFile();
  return AppendFile(reinterpret_cast<std::intptr_t>(h), path);
}

// The mode is ignored here, and an existing file is emptied.
Result<AppendFile> AppendFile::Create(const std::string& path, std::optional<unsigned>) {
  HANDLE h = openForAppend(path, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinSysError("open", path, GetLastError()));
  return AppendFile(reinterpret_cast<std::intptr_t>(h), path);
}

// Nothing is flushed to the disk here, and a failure may come after part of the data was appended.
Result<void> AppendFile::Write(std::string_view data) {
  return writeAll(reinterpret_cast<HANDLE>(handle_), data, path_);
}

// May be called again without harm, as the handle is marked closed afterwards.
void AppendFile::Close() {
  if (handle_ != kClosed) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
}

}  // namespace tavrin::core::file
