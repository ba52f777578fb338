#include "agent/resolv_conf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "agent/log.h"

namespace tavrin::agent {

namespace {

core::Error sysError(std::string_view op, const std::string& path, int err) {
  return core::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Writes all of `bytes` to fd, then flushes it to disk.
core::Result<void> writeAll(int fd, const std::string& path, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(sysError("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return core::Fail(sysError("fsync", path, errno));
  return {};
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the content of the existing file at `path`, with its owner and
// mode. A new file renamed over it, so that no reader ever sees half of
// either; a mount point cannot be renamed over, and is rewritten in place.
core::Result<void> rewrite(const std::string& path, const std::string& bytes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return core::Fail(sysError("stat", path, errno));
  const std::string tmp = path + ".tavrin-new";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (fd >= 0) {
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 && fchown(fd, st.st_uid, st.st_gid) == 0 &&
              writeAll(fd, tmp, bytes).has_value();
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return SyncFolder(folderOf(path));
    unlink(tmp.c_str());
  }
  fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::Fail(sysError("open", path, errno));
  auto written = writeAll(fd, path, bytes);
  close(fd);
  return written;
}

// A new file at `path` (mode 0644), or over what is there (a link): made
// beside it and renamed, so there is no moment without the file.
core::Result<void> replaceWithFile(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tavrin-new";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(sysError("create", tmp, errno));
  fchmod(fd, 0644);
  auto written = writeAll(fd, tmp, bytes);
  close(fd);
  if (written && rename(tmp.c_str(), path.c_str()) != 0)
    written = core::Fail(sysError("rename", tmp, errno));
  if (!written) {
    unlink(tmp.c_str());
    return written;
  }
  return SyncFolder(folderOf(path));
}

// A link at `path` to `target`, over the file that is there.
core::Result<void> replaceWithLink(const std::string& path, const std::string& target) {
  const std::string tmp = path + ".tavrin-new";
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) return core::Fail(sysError("symlink", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return core::Fail(sysError("rename", tmp, err));
  }
  return SyncFolder(folderOf(path));
}

std::string ourContent(const std::string& nameserver, const std::string& original) {
  std::string out =
      "# Written by tavrin-agent while Tavrin DNS protection is on; the previous\n"
      "# file comes back when protection is switched off.\n";
  out += "nameserver " + nameserver + "\n";
  // Short names keep resolving as they did.
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("search", 0) == 0 || line.rfind("domain", 0) == 0) out += line + "\n";
  }
  return out;
}

}  // namespace

core::Result<std::string> ReadWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(sysError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return core::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

core::Result<void> WriteAtomically(const std::string& path, const std::string& bytes, int mode) {
  const std::string tmp = path + ".new";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(sysError("create", tmp, errno));
  auto written = writeAll(fd, tmp, bytes);
  close(fd);
  if (!written) return written;
  if (rename(tmp.c_str(), path.c_str()) != 0) return core::Fail(sysError("rename", tmp, errno));
  return SyncFolder(folderOf(path));
}

core::Result<void> SyncFolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(sysError("open", path, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return core::Fail(sysError("fsync", path, err));
  return {};
}

ResolvConf::ResolvConf(std::string path, std::string stateDir)
    : path_(std::move(path)), stateDir_(std::move(stateDir)) {}

bool ResolvConf::Saved() const {
  return access(record("ours").c_str(), F_OK) == 0;
}

bool ResolvConf::StillOurs() const {
  auto ours = ReadWhole(record("ours"));
  if (!ours) return false;
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto current = ReadWhole(path_);
  return current && *current == *ours;
}

core::Result<void> ResolvConf::Apply(const std::string& nameserver) {
  if (Saved()) return core::Fail("resolv.conf is already changed");
  struct stat st {};
  std::string original;
  if (lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(sysError("lstat", path_, errno));
    if (auto r = WriteAtomically(record("none"), "", 0600); !r) return r;
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlink(path_.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(sysError("readlink", path_, errno));
    target.resize(static_cast<std::size_t>(n));
    if (auto text = ReadWhole(path_)) original = *text;  // only its search lines are used
    if (auto r = WriteAtomically(record("link"), target, 0600); !r) return r;
  } else if (S_ISREG(st.st_mode)) {
    auto text = ReadWhole(path_);
    if (!text) return core::Fail(text.error());
    original = *text;
    if (auto r = WriteAtomically(record("saved"), original, 0600); !r) return r;
  } else {
    return core::Fail(core::NewError(path_ + " is neither a file nor a link"));
  }
  const std::string ours = ourContent(nameserver, original);
  // The record is complete before the first change: "ours" marks it so.
  if (auto r = WriteAtomically(record("ours"), ours, 0600); !r) return r;

  core::Result<void> changed =
      S_ISREG(st.st_mode) ? rewrite(path_, ours) : replaceWithFile(path_, ours);
  if (!changed) {
    // Whatever part was done is undone from the record.
    if (auto undone = Restore(); !undone)
      Log(Level::Error, "cannot undo a failed change of {}: {}", path_, undone.error().Message());
  }
  return changed;
}

core::Result<void> ResolvConf::Restore() {
  if (!Saved()) {
    // A record cut short before "ours" was written: nothing was changed yet.
    for (const char* name : {"saved", "link", "none"}) unlink(record(name).c_str());
    return {};
  }
  auto ours = ReadWhole(record("ours"));
  if (!ours) return core::Fail(ours.error());
  struct stat st {};
  const bool exists = lstat(path_.c_str(), &st) == 0;
  auto current = exists && S_ISREG(st.st_mode) ? ReadWhole(path_) : core::Result<std::string>();
  const bool stillOurs = exists && S_ISREG(st.st_mode) && current && *current == *ours;

  core::Result<void> restored;
  if (!stillOurs) {
    Log(Level::Warning, "{} was changed by someone else while protection was on; left as it is",
        path_);
  } else if (auto saved = ReadWhole(record("saved"))) {
    restored = rewrite(path_, *saved);
  } else if (auto target = ReadWhole(record("link"))) {
    restored = replaceWithLink(path_, *target);
  } else if (access(record("none").c_str(), F_OK) == 0) {
    if (unlink(path_.c_str()) != 0) restored = core::Fail(sysError("unlink", path_, errno));
    if (restored) restored = SyncFolder(folderOf(path_));
  } else {
    restored = core::Fail(core::NewError("the saved " + path_ + " is missing"));
  }
  if (!restored) return restored;
  // "ours" goes first: without it the rest is only left-over.
  for (const char* name : {"ours", "saved", "link", "none"}) unlink(record(name).c_str());
  return SyncFolder(stateDir_);
}

}  // namespace tavrin::agent
