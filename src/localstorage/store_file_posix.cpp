#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/sys_error.h"
#include "localstorage/store_file.h"

namespace tavrin::localstorage::detail {

namespace {

// The file that path names once symbolic links are followed: users who keep
// their dotfiles in a managed folder link the store there, and the link must
// stay a link.
core::Result<std::string> linkTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(core::SysError("readlink", path, errno));
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target.front() != '/')
      target = path.substr(0, path.rfind('/') + 1) + target;
    path = std::move(target);
  }
  return core::Fail(core::SysError("readlink", path, ELOOP));
}

}  // namespace

// Writes bytes to the file path names through a flushed temporary file
// renamed over it, so that it holds the old content or the new, never a part
// of either.
core::Result<void> replaceFile(const std::string& name, std::string_view bytes) {
  auto resolved = linkTarget(name);
  if (!resolved) return core::Fail(resolved.error());
  const std::string& path = *resolved;
  // A name of this write's own: another instance of the program may be
  // saving beside this one, and a name left by a killed writer is skipped.
  // Made anew, never opened through a link planted there.
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  int fd = -1;
  for (int tries = 0;; ++tries) {
    tmp = fmt::format("{}.{}-{}.tmp", path, ::getpid(), serial++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || tries == 100) return core::Fail(core::SysError("open", tmp, errno));
  }
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(core::SysError(op, tmp, err));
  };
  // The umask may have taken bits away.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(
        core::NewError(fmt::format("rename {} {}: {}", tmp, path, core::SysReason(err))));
  }
  // The rename itself survives a power cut only once the folder is flushed.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  if (int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

core::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(core::SysError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

core::Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::Fail(core::SysError("stat", path, errno));
}

}  // namespace tavrin::localstorage::detail
