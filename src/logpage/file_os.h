// What reading the log for the page asks of the operating system: files
// opened for reading that never stand in the writer's way, who a file is
// across renames, new files that take no existing name, and the user's
// Downloads folder. One file per system implements it (file_os_posix.cpp,
// file_os_win32.cpp). Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::logpage::os {

// Who a file is among the files of one folder: kept when the file is renamed
// there, distinct between two files that exist at the same time (the inode;
// the file index). The volume is left out: a folder's files share it, and
// Wine does not always tell its serial number.
struct FileId {
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// A file open for reading only. Meanwhile others may go on writing, renaming
// and deleting it (Windows: every sharing mode), so that the log's rotation
// never waits for the page.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // "open <path>: <reason>"; `missing` tells whether nothing had the name.
  static core::Result<ReadOnlyFile> Open(const std::string& path, bool& missing);

  FileId Id() const { return id_; }
  // The size now: the file may still grow.
  core::Result<std::int64_t> Size() const;
  // Up to n bytes from offset; fewer only at the end of the file.
  core::Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t n) const;

 private:
  std::intptr_t handle_ = -1;
  FileId id_;
  std::string path_;
};

// A file made for writing under a name nothing had, for this user only where
// the system has modes, as the log itself is; `taken` tells, on failure, that
// the name exists.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  static core::Result<NewFile> Create(const std::string& path, bool& taken);
  core::Result<void> Write(std::string_view data);
  // Flushed to the disk and closed.
  core::Result<void> Close();

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

void RemoveFile(const std::string& path);

// The user's Downloads folder. Linux: XDG_DOWNLOAD_DIR of user-dirs.dirs in
// the configuration folder, else ~/Downloads. Windows: the known folder
// Downloads.
core::Result<std::string> UserDownloadsDir();

// A file: URL of a local folder, as this system's file manager takes it.
std::string FolderUrl(const std::string& dir);

// dir joined with name by this system's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace tavrin::logpage::os
