#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <utility>

#include "core/win32_text.h"
#include "logpage/file_os.h"

namespace tavrin::logpage::os {

namespace {

using core::Widen;
using core::WinSysError;

void closeHandle(std::intptr_t& h) {
  if (h != -1) CloseHandle(reinterpret_cast<HANDLE>(h));
  h = -1;
}

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  closeHandle(handle_);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), id_(other.id_), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    closeHandle(handle_);
    handle_ = std::exchange(other.handle_, -1);
    id_ = other.id_;
    path_ = std::move(other.path_);
  }
  return *this;
}

core::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path, bool& missing) {
  missing = false;
  // Every sharing mode: the writer renames the file to rotate it, and its
  // clean-up deletes old copies, while the page reads.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return core::Fail(WinSysError("open", path, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD err = GetFileType(h) != FILE_TYPE_DISK        ? ERROR_INVALID_PARAMETER
                    : !GetFileInformationByHandle(h, &info) ? GetLastError()
                                                            : ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) {
    CloseHandle(h);
    return core::Fail(WinSysError("open", path, err));
  }
  ReadOnlyFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  file.id_ =
      FileId{.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  file.path_ = path;
  return file;
}

core::Result<std::int64_t> ReadOnlyFile::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size))
    return core::Fail(WinSysError("stat", path_, GetLastError()));
  return static_cast<std::int64_t>(size.QuadPart);
}

core::Result<std::size_t> ReadOnlyFile::ReadAt(std::int64_t offset, char* buf,
                                               std::size_t n) const {
  std::size_t got = 0;
  while (got < n) {
    const auto at = static_cast<std::uint64_t>(offset) + got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    DWORD read = 0;
    if (!ReadFile(asHandle(handle_), buf + got, want, &read, &where)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return core::Fail(WinSysError("read", path_, err));
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

NewFile::~NewFile() {
  closeHandle(handle_);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    closeHandle(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

core::Result<NewFile> NewFile::Create(const std::string& path, bool& taken) {
  taken = false;
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return core::Fail(WinSysError("create", path, err));
  }
  NewFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  file.path_ = path;
  return file;
}

core::Result<void> NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), data.data(), want, &written, nullptr))
      return core::Fail(WinSysError("write", path_, GetLastError()));
    data.remove_prefix(written);
  }
  return {};
}

core::Result<void> NewFile::Close() {
  const std::intptr_t h = std::exchange(handle_, -1);
  if (h == -1) return {};
  const DWORD flushErr = FlushFileBuffers(asHandle(h)) ? ERROR_SUCCESS : GetLastError();
  const DWORD closeErr = CloseHandle(asHandle(h)) ? ERROR_SUCCESS : GetLastError();
  if (flushErr != ERROR_SUCCESS) return core::Fail(WinSysError("sync", path_, flushErr));
  if (closeErr != ERROR_SUCCESS) return core::Fail(WinSysError("close", path_, closeErr));
  return {};
}

void RemoveFile(const std::string& path) {
  DeleteFileW(Widen(path).c_str());
}

core::Result<std::string> UserDownloadsDir() {
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path != nullptr ? core::Narrow(path) : std::string();
  CoTaskMemFree(path);
  if (out.empty())
    return core::Fail(core::NewError("the Downloads folder is not defined: " +
                                     core::WinReason(static_cast<DWORD>(hr))));
  return out;
}

std::string FolderUrl(const std::string& dir) {
  // Letters outside ASCII stay as they are: the shell reads escaped bytes in
  // a file URL in the ANSI code page, not as UTF-8.
  std::string url = "file:";
  std::string_view rest = dir;
  if (rest.starts_with("\\\\") || rest.starts_with("//")) {
    url += "//";  // \\server\share
    rest.remove_prefix(2);
  } else {
    url += "///";
  }
  for (const char c : rest) {
    switch (c) {
      case '\\':
        url.push_back('/');
        break;
      case ' ':
        url += "%20";
        break;
      case '%':
        url += "%25";
        break;
      case '#':
        url += "%23";
        break;
      case '?':
        url += "%3F";
        break;
      default:
        url.push_back(c);
    }
  }
  return url;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '\\' || last == '/' ? dir + name : dir + "\\" + name;
}

}  // namespace tavrin::logpage::os
