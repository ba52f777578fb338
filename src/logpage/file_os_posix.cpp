#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "core/sys_error.h"
#include "dir/user_dirs.h"
#include "logpage/file_os.h"

namespace tavrin::logpage::os {

namespace {

void closeFd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

// One assignment of user-dirs.dirs: NAME="VALUE" with backslash escapes in
// the value; $HOME only at its start, as the file's own rules allow.
std::optional<std::string> assignedValue(std::string_view line, std::string_view name,
                                         const std::string& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(name) || !line.substr(name.size()).starts_with("=\"")) return std::nullopt;
  line.remove_prefix(name.size() + 2);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value.push_back(line[i]);
    }
  }
  if (!closed) return std::nullopt;
  if (value == "$HOME") return home;
  if (value.starts_with("$HOME/")) return home + value.substr(5);
  if (value.starts_with("/")) return value;
  return std::nullopt;  // relative: not allowed there
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  closeFd(handle_);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), id_(other.id_), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    closeFd(handle_);
    handle_ = std::exchange(other.handle_, -1);
    id_ = other.id_;
    path_ = std::move(other.path_);
  }
  return *this;
}

core::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path, bool& missing) {
  missing = false;
  // Non-blocking: a FIFO planted under a log's name must not hang the page.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    missing = err == ENOENT || err == ENOTDIR;
    return core::Fail(core::SysError("open", path, err));
  }
  struct stat st {};
  // Only a regular file is a log: a device or a FIFO would never end.
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(fd);
    return core::Fail(core::SysError("open", path, err));
  }
  ReadOnlyFile file;
  file.handle_ = fd;
  file.id_ = FileId{.index = static_cast<std::uint64_t>(st.st_ino)};
  file.path_ = path;
  return file;
}

core::Result<std::int64_t> ReadOnlyFile::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return core::Fail(core::SysError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

core::Result<std::size_t> ReadOnlyFile::ReadAt(std::int64_t offset, char* buf,
                                               std::size_t n) const {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(static_cast<int>(handle_), buf + got, n - got,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

NewFile::~NewFile() {
  closeFd(handle_);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    closeFd(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

core::Result<NewFile> NewFile::Create(const std::string& path, bool& taken) {
  taken = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    taken = errno == EEXIST;
    return core::Fail(core::SysError("create", path, errno));
  }
  NewFile file;
  file.handle_ = fd;
  file.path_ = path;
  return file;
}

core::Result<void> NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> NewFile::Close() {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0) return {};
  const int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (syncErr != 0) return core::Fail(core::SysError("sync", path_, syncErr));
  if (closeErr != 0) return core::Fail(core::SysError("close", path_, closeErr));
  return {};
}

void RemoveFile(const std::string& path) {
  ::unlink(path.c_str());
}

core::Result<std::string> UserDownloadsDir() {
  auto home = dir::UserHomeDir();
  if (!home) return core::Fail(home.error());
  std::optional<std::string> found;
  if (auto config = dir::UserConfigDir()) {
    std::ifstream in(*config + "/user-dirs.dirs");
    // The file is a shell fragment: the last assignment wins.
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#")) continue;
      if (auto value = assignedValue(line, "XDG_DOWNLOAD_DIR", *home)) found = std::move(value);
    }
  }
  if (found) return *found;
  return *home + "/Downloads";
}

std::string FolderUrl(const std::string& dir) {
  // Every byte but the unreserved ones and the separator is escaped: GIO
  // takes the path back from the URL byte for byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char ch : dir) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xf]);
    }
  }
  return url;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace tavrin::logpage::os
