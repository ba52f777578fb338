#include <windows.h>

#include "core/win32_text.h"
#include "log/os.h"

namespace tavrin::log::os {

namespace {

using core::Widen;
using core::WinSysError;

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the walk down a path starts: past "C:\", "\\server\share\" or "\".
std::size_t firstPart(const std::string& path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    std::size_t pos = path.find_first_of("/\\", 2);                          // after the server
    if (pos != std::string::npos) pos = path.find_first_of("/\\", pos + 1);  // after the share
    return pos == std::string::npos ? path.size() : pos + 1;
  }
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
  return isSeparator(path[0]) ? 1 : 0;
}

}  // namespace

std::string_view Separators() {
  return "/\\";
}

core::Result<std::optional<FileInfo>> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    // ERROR_DIRECTORY: a file stands where a folder should be.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY)
      return std::nullopt;
    return core::Fail(WinSysError("stat", path, err));
  }
  const auto size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileInfo{.size = size, .mode = 0};
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

core::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty() || isDirectory(dir)) return {};
  for (std::size_t pos = dir.find_first_of("/\\", firstPart(dir));;
       pos = dir.find_first_of("/\\", pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && !isSeparator(part.back()) &&
        !CreateDirectoryW(Widen(part).c_str(), nullptr)) {
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return core::Fail(WinSysError("mkdir", part, err));
      if (!isDirectory(part)) return core::Fail(WinSysError("mkdir", part, ERROR_DIRECTORY));
    }
    if (pos == std::string::npos) return {};
  }
}

core::Result<void> Rename(const std::string& from, const std::string& to, bool& held) {
  held = false;
  if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = GetLastError();
  held = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
  return core::Fail(WinSysError("rename", from + " " + to, err));
}

namespace {

// Appends only, and lets others read, rename and delete the file while it is
// open: a second instance's writer, or a reader, must not block a rotation.
HANDLE openLog(const std::string& path, DWORD disposition) {
  return CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

FileHandle OpenForAppend(const std::string& path) {
  HANDLE h = openLog(path, OPEN_EXISTING);
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(h);
}

core::Result<FileHandle> OpenNewFile(const std::string& path, std::optional<unsigned>) {
  HANDLE h = openLog(path, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(WinSysError("open", path, GetLastError()));
  return reinterpret_cast<FileHandle>(h);
}

core::Result<void> WriteAll(FileHandle file, std::string_view data, const std::string& path) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  while (!data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr))
      return core::Fail(WinSysError("write", path, GetLastError()));
    if (n == 0) return core::Fail(WinSysError("write", path, ERROR_WRITE_FAULT));
    data.remove_prefix(n);
  }
  return {};
}

void CloseFile(FileHandle file) {
  if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(Widen(dir + "\\*").c_str(), FindExInfoBasic, &found,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    names.push_back(core::Narrow(found.cFileName));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

void RemoveFile(const std::string& dir, const std::string& name) {
  DeleteFileW(Widen(dir + "\\" + name).c_str());
}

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
