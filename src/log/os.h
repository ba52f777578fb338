// What the log module asks of the operating system: the rotating writer's
// files and folders, the standard streams and the local time zone. One file
// per system implements it (os_posix.cpp, os_win32.cpp). Paths are UTF-8.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::log::os {

// The characters that separate a path's parts: "/", and on Windows also "\".
std::string_view Separators();

struct FileInfo {
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits where the system has them
};

// nullopt when nothing is there, or a folder on the way is missing or is a
// file; otherwise an error "stat <path>: <reason>".
core::Result<std::optional<FileInfo>> Stat(const std::string& path);
// Whether anything, a dangling link included, has this name.
bool Exists(const std::string& path);
// Makes the folder and every missing one above it: "mkdir <part>: <reason>".
core::Result<void> MakeDirs(const std::string& dir);
// Gives a file or folder a new, unused name: "rename <from> <to>: <reason>".
// `held` tells, on failure, whether another program's open handle is in the
// way (Windows: one opened without delete sharing); it may let go later.
core::Result<void> Rename(const std::string& from, const std::string& to, bool& held);

// An open log file, written at its end only. While it is open, others may read
// it, and rename or delete it (Windows refuses both without delete sharing).
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;
// An existing file for appending; kNoFile when it cannot be opened so.
FileHandle OpenForAppend(const std::string& path);
// A new, empty file in place of anything of that name: "open <path>: <reason>".
// `mode`: the permission bits it gets where the system has them, despite the
// umask; nullopt gives the default for a new log.
core::Result<FileHandle> OpenNewFile(const std::string& path, std::optional<unsigned> mode);
// All of data, or "write <path>: <reason>".
core::Result<void> WriteAll(FileHandle file, std::string_view data, const std::string& path);
void CloseFile(FileHandle file);

// The names of the regular files in dir: no folders, no links. Empty when the
// folder cannot be read.
std::vector<std::string> RegularFiles(const std::string& dir);
// Deletes dir/name; a file already gone is no error worth reporting.
void RemoveFile(const std::string& dir, const std::string& name);

enum class StdStream { STDOUT_STREAM, STDERR_STREAM };
// All of data to the process's standard output or error, unbuffered.
core::Result<void> WriteStd(StdStream stream, std::string_view data);

// The local calendar time of secs and the zone's offset from UTC in seconds.
void LocalTime(std::time_t secs, std::tm& tm, long& offsetSeconds);

}  // namespace tavrin::log::os
