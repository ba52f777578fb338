#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/sys_error.h"
#include "log/os.h"

namespace tavrin::log::os {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kNewFileMode = 0600;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view Separators() {
  return "/";
}

core::Result<std::optional<FileInfo>> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return core::Fail(core::SysError("stat", path, err));
  }
  return FileInfo{.size = st.st_size, .mode = static_cast<unsigned>(st.st_mode & 07777)};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Walks from the top; runs only when a new file is made, so that is cheap enough.
core::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty() || isDirectory(dir)) return {};
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) != 0) {
      const int err = errno;
      if (err != EEXIST) return core::Fail(core::SysError("mkdir", part, err));
      if (!isDirectory(part)) return core::Fail(core::SysError("mkdir", part, ENOTDIR));
    }
    if (pos == std::string::npos) return {};
  }
}

core::Result<void> Rename(const std::string& from, const std::string& to, bool& held) {
  held = false;  // an open file never stands in the way of rename(2)
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return core::Fail(core::SysError("rename", from + " " + to, errno));
}

FileHandle OpenForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  return fd < 0 ? kNoFile : fd;
}

core::Result<FileHandle> OpenNewFile(const std::string& path, std::optional<unsigned> mode) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC,
                        mode ? static_cast<mode_t>(*mode) : kNewFileMode);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  // The umask may have narrowed the old file's mode; readers of the log expect
  // the same access as before.
  if (mode) (void)::fchmod(fd, static_cast<mode_t>(*mode));
  return fd;
}

core::Result<void> WriteAll(FileHandle file, std::string_view data, const std::string& path) {
  const int fd = static_cast<int>(file);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return core::Fail(core::SysError("write", path, n < 0 ? errno : EIO));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void CloseFile(FileHandle file) {
  if (file != kNoFile) ::close(static_cast<int>(file));
}

std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  const int dirFd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_type != DT_REG) {
      struct stat st;
      if (e->d_type != DT_UNKNOWN || ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
    }
    names.emplace_back(e->d_name);
  }
  return names;
}

void RemoveFile(const std::string& dir, const std::string& name) {
  ::unlink((dir + "/" + name).c_str());
}

core::Result<void> WriteStd(StdStream stream, std::string_view data) {
  const int fd = stream == StdStream::STDOUT_STREAM ? STDOUT_FILENO : STDERR_FILENO;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError(
          "write", stream == StdStream::STDOUT_STREAM ? "/dev/stdout" : "/dev/stderr", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void LocalTime(std::time_t secs, std::tm& tm, long& offsetSeconds) {
  localtime_r(&secs, &tm);
  offsetSeconds = tm.tm_gmtoff;
}

}  // namespace tavrin::log::os
