// Files and folders, one API over every system (file_posix.cpp,
// file_win32.cpp): a whole file read, a file replaced in one step, and the
// steps of an append-only log. Paths are UTF-8; errors read
// "<op> <path>: <reason>".
//
//   if (auto r = file::Replace(path, text); !r) return core::Fail(core::Wrap("writing file",
//   r.error())); auto text = file::ReadWhole(path);
//
// Where the systems differ in what a caller sees: on Windows another program
// (antivirus, the search indexer, a backup, a log viewer) may hold a file so
// that it can be neither renamed nor deleted for a while. Replace() waits
// about a second for it to let go; Rename() says so at once (Held()), for
// callers that try again later. POSIX systems also offer the same steps
// relative to a folder held open (Folder), for a program that must not be
// led elsewhere by a link put in the folder's place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::core::file {

// Error kinds, found with core::Is() through any wrapping.
// A file stands where a folder of the path should be.
const Error& NotAFolder();
// Another program's open handle refuses the step for now (Windows).
const Error& Held();

// The characters that separate a path's parts: "/", and on Windows also "\".
std::string_view Separators();
// dir and name joined by the system's separator.
std::string Join(std::string_view dir, std::string_view name);

struct Info {
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits where the system has them, else 0
};

// What path names, links followed: nullopt when nothing is there or a
// folder on the way is missing; NotAFolder() when a file stands in the way.
Result<std::optional<Info>> Stat(const std::string& path);
// Whether anything, a dangling link included, has this name.
bool Exists(const std::string& path);
// Makes the folder and every missing one above it: "mkdir <part>: <reason>".
Result<void> MakeDirs(const std::string& dir);

// The whole file. On Windows it is opened shared for every kind of access,
// so a writer's replacement may land meanwhile.
Result<std::string> ReadWhole(const std::string& path);

struct ReplaceOptions {
  // The new file's permission bits, whatever the umask (POSIX).
  unsigned mode = 0600;
  // The new file takes the owner, group and mode of the regular file it
  // replaces instead (POSIX).
  bool keepOwner = false;
  // A link at the path stays: the file it leads to, through any number of
  // links, is replaced (POSIX; the path form only). Otherwise the link
  // itself is replaced by the file.
  bool followLinks = false;
  // The temporary file's name is the path with this added, for a writer that
  // is alone (the agent, under its lock): one left by a killed writer is
  // replaced. Empty: each write makes a name of its own, so that instances
  // of a program writing side by side never meet, and one left behind is
  // passed by.
  std::string tempSuffix;
  // Whether a failed flush of the folder fails the write. The flush makes the
  // rename itself survive a power cut; it is always tried, but a folder on a
  // network file system may refuse it (POSIX).
  bool mustSyncFolder = false;
};

// Writes bytes to a temporary file beside the path, flushes it to disk and
// renames it over the path, so that the path holds the old content or the
// new, never a part of either; then flushes the folder. A temporary file is
// removed when the write fails. On Windows, while another program holds the
// file against its replacement, the rename is tried again for about a second
// before the write fails, leaving the old file as it was.
Result<void> Replace(const std::string& path, std::string_view bytes,
                     const ReplaceOptions& options = {});

// Writes bytes over the file's content where it is (truncated, written,
// flushed), for a file that cannot be replaced, such as a mount point: a
// reader may see it half written. A link at the path is not followed (POSIX).
Result<void> Overwrite(const std::string& path, std::string_view bytes);

// Gives a file or folder a new, unused name: "rename <from> <to>: <reason>",
// and Held() on Windows while another program's handle is in the way (it
// may let go later). Never waits.
Result<void> Rename(const std::string& from, const std::string& to);

// The names of the regular files in dir: no folders, no links. Empty when
// the folder cannot be read.
std::vector<std::string> RegularFiles(const std::string& dir);
// Deletes the file; one already gone is no error.
Result<void> Remove(const std::string& path);

// A file written at its end only, as a log is. While it is open others may
// read it, and rename or delete it (Windows refuses both to a handle that
// was not opened so, which is why the log's own is). Closed when destroyed.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { Close(); }

  // An existing file, links followed; a closed AppendFile when it cannot be
  // opened so.
  static AppendFile OpenExisting(const std::string& path);
  // A new, empty file in place of anything of that name: "open <path>:
  // <reason>". `mode`: its permission bits whatever the umask, where the
  // system has them; nullopt: 0600 less the umask.
  static Result<AppendFile> Create(const std::string& path, std::optional<unsigned> mode);

  bool IsOpen() const { return handle_ != kClosed; }
  // All of data, at the end: "write <path>: <reason>".
  Result<void> Write(std::string_view data);
  void Close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  AppendFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  std::intptr_t handle_ = kClosed;
  std::string path_;
};

#ifndef _WIN32
// A folder held by its descriptor (POSIX). Every step names a file in it
// relative to that descriptor (openat, renameat, unlinkat, the descriptor's
// fsync) and never follows a link there, so that the folder that was opened
// and checked is the one every later step reaches, even once it has been
// renamed or a link put in its place. Errors name the file by the path the
// folder was opened as.
class Folder {
 public:
  struct Owner {
    unsigned uid = 0, gid = 0;
    unsigned mode = 0;  // permission bits
  };

  // The folder at path, made with mode 0700 when missing if `make`; refused
  // when the path's last part is a link or no folder. Its owner and mode are
  // the caller's to check (Owner()).
  static Result<Folder> Open(const std::string& path, bool make = false);
  // No folder: every step fails until one is moved in.
  Folder() = default;

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // The folder's path joined with name, for messages.
  std::string PathOf(std::string_view name) const;
  // A path that reaches name through this descriptor whatever has happened
  // to the folder's own path since, for a program this one starts: valid in
  // a process that has this descriptor as `fd` ("/proc/self/fd/<fd>/<name>").
  static std::string ThroughDescriptor(int fd, std::string_view name);

  Result<Owner> Stat() const;
  // Whether anything, a link included, has this name in the folder.
  Result<bool> Exists(std::string_view name) const;
  // As the path forms above; followLinks does not apply.
  Result<std::string> ReadWhole(std::string_view name) const;
  Result<void> Replace(std::string_view name, std::string_view bytes,
                       const ReplaceOptions& options = {}) const;
  Result<void> Remove(std::string_view name) const;
  // A descriptor of the file (O_CLOEXEC and O_NOFOLLOW added to flags); the
  // caller closes it.
  Result<int> OpenFile(std::string_view name, int flags, unsigned mode = 0600) const;
  // Flushes the folder's entries (a rename, a new or removed file) to disk.
  Result<void> Sync() const;

 private:
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Flushes a folder's entries (a rename, a new or removed file) to disk.
Result<void> SyncFolder(const std::string& dir);

// Makes path a link to target, replacing what is there by a rename, so that
// there is no moment without the name; then flushes the folder.
Result<void> ReplaceWithLink(const std::string& path, const std::string& target,
                             const ReplaceOptions& options = {});
#endif

}  // namespace tavrin::core::file
