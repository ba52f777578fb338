/*
 * Reads, replaces, appends to, links and removes files through POSIX calls, either by whole path
 * or by a name relative to a folder held open as a descriptor. Both kinds of replacement meet in
 * replaceAt, where a Place says how names resolve: the bytes go to a temporary file beside the
 * target, which is flushed, closed and renamed over it before the folder is flushed. Whoever opens
 * the name thus finds the old content or the new, not a mixture. Overwrite and AppendFile write
 * into the named file itself and give no such promise. Cleanup calls may change errno, so its
 * value is taken before them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "core/file.h"
#include "core/sys_error.h"

namespace tavrin::core::file {

namespace {

constexpr mode_t kDirMode = 0755;
// Used by AppendFile::Create when the caller names no mode.
constexpr mode_t kNewFileMode = 0600;

// Follows links, so a link to a folder counts as one. A failed stat, whatever its reason, reads as
// false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder part of a path, "." for a bare name.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "a/b" gives "a". For "/b" the slash is at 0 and cutting there would leave an empty path, so
  // the root is named outright.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that path names once symbolic links are followed: users who keep
// their dotfiles in a managed folder link them there, and the link must stay
// a link.
Result<std::string> linkTarget(std::string path) {
  // The bound ends a circle of links: a chain of 39 still resolves, one of 40 comes back as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A missing name ends the walk too, so a dangling link resolves to the file it points at, and
    // a replacement then creates that file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // Some file systems, procfs among them, report size 0 for a link, hence the fallback length.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", path, errno));
    // readlink adds no terminator; its return value is the only sign of where the text ends.
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: "/home/u/rc" pointing at "dots/rc"
    // becomes "/home/u/dots/rc". With a bare name rfind gives npos, npos + 1 wraps to 0, and
    // nothing is put in front.
    if (target.empty() || target.front() != '/')
      target = path.substr(0, path.rfind('/') + 1) + target;
    path = std::move(target);
  }
  return Fail(SysError("readlink", path, ELOOP));
}

Error statError(const std::string& path, int err) {
  // ENOTDIR means that something used as a folder on the way is not one; the error then carries
  // NotAFolder as its cause.
  if (err == ENOTDIR) return WithCause(SysError("stat", path, err).Message(), NotAFolder());
  return SysError("stat", path, err);
}

// One write may take fewer bytes than offered, so the view shrinks by what was accepted until
// nothing is left. After a failure part of the data may already be in the file. The descriptor
// stays the caller's.
Result<void> writeAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so EIO stands in; going round again could loop without end.
      return Fail(SysError("write", shown, n < 0 ? errno : EIO));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Takes over fd: it is closed on success and on failure alike, so callers must not close it again.
Result<std::string> readAll(int fd, const std::string& shown) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", shown, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Where a replacement happens: names relative to dirFd (AT_FDCWD for the
// path forms, whose names are whole paths), shown in errors as `shown(name)`.
struct Place {
  // Borrowed: a Place does not close it, so the Folder behind it must outlive the call.
  int dirFd;
  std::string folder;  // the folder's path, for the path forms' flush and for messages
  bool relative;       // names are relative to a held folder
  std::string Shown(std::string_view name) const {
    std::string out;
    if (relative) {
      out = folder;
      // Folder "/etc" and name "a" give "/etc/a"; the root already ends in a slash and gives "/a".
      if (out != "/") out += '/';
    }
    out.append(name);
    return out;
  }
};

// The folder's flush, by its descriptor or by its path.
Result<void> syncFolder(const Place& at) {
  // Flushing through the held descriptor reaches the folder where the rename took place, even if
  // its path has since come to name another.
  if (at.relative) {
    if (::fsync(at.dirFd) != 0) return Fail(SysError("sync", at.folder, errno));
    return {};
  }
  const int fd = ::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", at.folder, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("sync", at.folder, err));
  return {};
}

// Makes the temporary file beside `name`: of this write's own, or the
// caller's fixed name in place of one left before. Made anew, never opened
// through a link planted there.
Result<int> makeTemporary(const Place& at, const std::string& name, const ReplaceOptions& options,
                          std::string& tmp) {
  // Shared by all threads of the process; with the process id it keeps names apart. Process 812 at
  // serial 3 makes "notes.812-3.tmp" for "notes".
  static std::atomic<unsigned> serial{0};
  for (int tries = 0;; ++tries) {
    if (options.tempSuffix.empty()) {
      tmp = fmt::format("{}.{}-{}.tmp", name, ::getpid(), serial++);
    } else {
      tmp = name + options.tempSuffix;
      ::unlinkat(at.dirFd, tmp.c_str(), 0);
    }
    const int fd = ::openat(at.dirFd, tmp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd >= 0) return fd;
    // Only a taken name is worth another try: a generated name moves on to the next serial, a
    // fixed one is unlinked again. After 101 attempts the error is returned.
    if (errno != EEXIST || tries == 100) return Fail(SysError("open", at.Shown(tmp), errno));
  }
}

// Until the rename succeeds the old file is untouched, and each failure after the temporary file
// is made unlinks it again.
Result<void> replaceAt(const Place& at, const std::string& name, std::string_view bytes,
                       const ReplaceOptions& options) {
  mode_t mode = options.mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (options.keepOwner) {
    struct stat st {};
    // With keepOwner the name must already exist, as a missing file fails here. In a held folder
    // the link itself is examined; the path form looks at what it points to.
    if (::fstatat(at.dirFd, name.c_str(), &st, at.relative ? AT_SYMLINK_NOFOLLOW : 0) != 0)
      return Fail(SysError("stat", at.Shown(name), errno));
    // A link's own bits say nothing: only a file's are kept.
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      owner.emplace(st.st_uid, st.st_gid);
    }
  }
  // The temporary file is created with the final mode, so a private file's new content is not open
  // to others even before fchmod.
  ReplaceOptions made = options;
  made.mode = mode;
  std::string tmp;
  auto opened = makeTemporary(at, name, made, tmp);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  // Usable only while fd is open. The error code is passed by value, so close and unlinkat cannot
  // disturb it.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlinkat(at.dirFd, tmp.c_str(), 0);
    return Fail(SysError(op, at.Shown(tmp), err));
  };
  // The umask may have taken bits away.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (owner && ::fchown(fd, owner->first, owner->second) != 0) return fail("chown", errno);
  if (auto written = writeAll(fd, bytes, at.Shown(tmp)); !written) {
    ::close(fd);
    ::unlinkat(at.dirFd, tmp.c_str(), 0);
    return written;
  }
  // Without this flush the rename could reach the disk before the content, and a power cut could
  // leave an empty or partial file under the real name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Some file systems report a late write error only here. The descriptor is not closed a second
  // time: Linux releases it even on failure, and its number may already belong to another thread.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(at.dirFd, tmp.c_str(), 0);
    return Fail(SysError("close", at.Shown(tmp), err));
  }
  // Both names lie in one folder; rename cannot cross file systems.
  if (::renameat(at.dirFd, tmp.c_str(), at.dirFd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(at.dirFd, tmp.c_str(), 0);
    return Fail(
        NewError(fmt::format("rename {} {}: {}", at.Shown(tmp), at.Shown(name), SysReason(err))));
  }
  // The rename itself survives a power cut only once the folder is flushed.
  if (auto synced = syncFolder(at); !synced && options.mustSyncFolder) return synced;
  // A failed folder flush is an error only with mustSyncFolder. In either case the new content
  // already stands under its name.
  return {};
}

// symlink refuses a name that exists, so the link is made under a temporary name and renamed over
// the old entry. The target text is stored as given; it may be relative or point at nothing.
Result<void> linkAt(const Place& at, const std::string& name, const std::string& target,
                    const ReplaceOptions& options) {
  const std::string tmp = name + (options.tempSuffix.empty() ? ".link.tmp" : options.tempSuffix);
  ::unlinkat(at.dirFd, tmp.c_str(), 0);
  if (::symlinkat(target.c_str(), at.dirFd, tmp.c_str()) != 0)
    return Fail(SysError("symlink", at.Shown(tmp), errno));
  if (::renameat(at.dirFd, tmp.c_str(), at.dirFd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(at.dirFd, tmp.c_str(), 0);
    return Fail(
        NewError(fmt::format("rename {} {}: {}", at.Shown(tmp), at.Shown(name), SysReason(err))));
  }
  if (auto synced = syncFolder(at); !synced && options.mustSyncFolder) return synced;
  return {};
}

}  // namespace

std::string_view Separators() {
  return "/";
}

// An empty dir yields the bare name; adding a slash there would turn a relative name into one at
// the root.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// A missing file is an empty optional, not an error. Links are followed, so a dangling link also
// reads as missing here, while Exists reports it as present.
Result<std::optional<Info>> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    return Fail(statError(path, err));
  }
  return Info{.size = st.st_size, .mode = static_cast<unsigned>(st.st_mode & 07777)};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Walks from the top; runs only when a new file is made, so that is cheap enough.
Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty() || isDirectory(dir)) return {};
  // Starting at 1 skips the root slash, which would give an empty first part. "/a/b" tries "/a"
  // and then, with pos at npos, the whole "/a/b".
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) != 0) {
      const int err = errno;
      if (err != EEXIST) return Fail(SysError("mkdir", part, err));
      // EEXIST is normal for a folder already there or just made by another process, but a plain
      // file gives it too.
      if (!isDirectory(part)) return Fail(SysError("mkdir", part, ENOTDIR));
    }
    if (pos == std::string::npos) return {};
  }
}

Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return readAll(fd, path);
}

Result<void> Replace(const std::string& path, std::string_view bytes,
                     const ReplaceOptions& options) {
  std::string target = path;
  // The temporary file then lands beside the link's final target, which keeps the rename on one
  // file system. Without followLinks the link itself is replaced by a file.
  if (options.followLinks) {
    auto resolved = linkTarget(path);
    if (!resolved) return Fail(resolved.error());
    target = std::move(*resolved);
  }
  return replaceAt(Place{AT_FDCWD, folderOf(target), false}, target, bytes, options);
}

// Needs an existing file and refuses a link as the last part of the path. The file keeps its
// identity, owner and mode, but is emptied first, so a failed write leaves it short.
Result<void> Overwrite(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto written = writeAll(fd, bytes, path);
  if (written && ::fsync(fd) != 0) written = Fail(SysError("sync", path, errno));
  ::close(fd);
  return written;
}

// An existing file at `to` is replaced. The folder is not flushed here; SyncFolder does that
// separately.
Result<void> Rename(const std::string& from, const std::string& to) {
  // An open file never stands in the way of rename(2): nothing is held here.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return Fail(SysError("rename", from + " " + to, errno));
}

// Returns bare names in no set order. A folder that cannot be opened gives the same empty list as
// an empty one.
std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  const int dirFd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    // Some file systems leave the type unknown, and only then is the extra fstatat spent. Links
    // are not followed and so are left out.
    if (e->d_type != DT_REG) {
      struct stat st {};
      if (e->d_type != DT_UNKNOWN || ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
    }
    names.emplace_back(e->d_name);
  }
  return names;
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(SysError("unlink", path, errno));
}

Result<void> SyncFolder(const std::string& dir) {
  return syncFolder(Place{AT_FDCWD, dir, false});
}

Result<void> ReplaceWithLink(const std::string& path, const std::string& target,
                             const ReplaceOptions& options) {
  return linkAt(Place{AT_FDCWD, folderOf(path), false}, path, target, options);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kClosed;
}

// The self check matters: Close would otherwise drop the very handle about to be kept.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kClosed;
  }
  return *this;
}

// A failure gives a default-built AppendFile and drops the reason. O_APPEND puts each write at the
// current end, even when another process has added to the file.
AppendFile AppendFile::OpenExisting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return AppendFile();
  return AppendFile(fd, path);
}

// Empties an existing file. The default mode applies only to a file made here; a mode given by the
// caller is also set on an existing one, as far as the system allows, since a failed fchmod is
// ignored.
Result<AppendFile> AppendFile::Create(const std::string& path, std::optional<unsigned> mode) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC,
                        mode ? static_cast<mode_t>(*mode) : kNewFileMode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // The umask may have narrowed the mode asked for.
  if (mode) (void)::fchmod(fd, static_cast<mode_t>(*mode));
  return AppendFile(fd, path);
}

Result<void> AppendFile::Write(std::string_view data) {
  return writeAll(static_cast<int>(handle_), data, path_);
}

void AppendFile::Close() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

// Makes only the last part of the path, and an existing folder keeps its mode. O_NOFOLLOW checks
// that last part alone; links earlier in the path are followed.
Result<Folder> Folder::Open(const std::string& path, bool make) {
  if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", path, errno));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A link where the folder should be reads as ELOOP; a file as ENOTDIR.
    if (err == ENOTDIR || err == ELOOP)
      return Fail(WithCause(SysError("open", path, err).Message(), NotAFolder()));
    return Fail(SysError("open", path, err));
  }
  return Folder(fd, path);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// Text built from the path given to Open: if the folder is renamed this goes stale, while the
// descriptor still reaches it.
std::string Folder::PathOf(std::string_view name) const {
  return Place{fd_, path_, true}.Shown(name);
}

// Gives calls that accept only a path a way into a held folder through Linux's procfs: 7 and "db"
// make "/proc/self/fd/7/db". It holds only in this process and while the descriptor stays open.
std::string Folder::ThroughDescriptor(int fd, std::string_view name) {
  return fmt::format("/proc/self/fd/{}/{}", fd, name);
}

Result<Folder::Owner> Folder::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
  return Owner{
      .uid = st.st_uid, .gid = st.st_gid, .mode = static_cast<unsigned>(st.st_mode & 07777)};
}

// Unlike the path form, this passes on errors other than a missing name. A dangling link counts as
// present.
Result<bool> Folder::Exists(std::string_view name) const {
  struct stat st {};
  // A string_view need not end in a zero byte, which the system call requires.
  const std::string n(name);
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SysError("stat", PathOf(name), errno));
}

Result<std::string> Folder::ReadWhole(std::string_view name) const {
  const std::string n(name);
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SysError("open", PathOf(name), errno));
  return readAll(fd, PathOf(name));
}

// followLinks is not consulted here: a link under this name is itself replaced.
Result<void> Folder::Replace(std::string_view name, std::string_view bytes,
                             const ReplaceOptions& options) const {
  return replaceAt(Place{fd_, path_, true}, std::string(name), bytes, options);
}

Result<void> Folder::Remove(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) == 0 || errno == ENOENT) return {};
  return Fail(SysError("unlink", PathOf(name), errno));
}

// The caller owns the returned descriptor and must close it. The mode matters only when flags ask
// for creation, and the umask still narrows it.
Result<int> Folder::OpenFile(std::string_view name, int flags, unsigned mode) const {
  const std::string n(name);
  const int fd = ::openat(fd_, n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(SysError("open", PathOf(name), errno));
  return fd;
}

Result<void> Folder::Sync() const {
  return syncFolder(Place{fd_, path_, true});
}

}  // namespace tavrin::core::file
