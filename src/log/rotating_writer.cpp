#include "log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/sys_error.h"

namespace tavrin::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using Stamp = std::chrono::sys_time<milliseconds>;

// Layout of the time in rotated names; 'd' is a digit, anything else literal.
constexpr std::string_view kStampPattern = "dddd-dd-ddTdd-dd-dd.ddd";

constexpr mode_t kDirMode = 0755;
constexpr mode_t kNewFileMode = 0600;

using core::SysError;

std::string FormatStamp(system_clock::time_point t) {
  const Stamp ms = std::chrono::floor<milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Exactly the layout FormatStamp writes, with a real calendar date; anything
// else is not one of our rotated files.
std::optional<Stamp> ParseStamp(std::string_view s) {
  if (s.size() != kStampPattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampPattern[i] == 'd' ? !digit : s[i] != kStampPattern[i]) return std::nullopt;
  }
  auto num = [s](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + milliseconds(num(20, 3));
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p. Only runs when a new file is created, so walking from the top is
// cheap enough.
core::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty() || IsDirectory(dir)) return {};
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) != 0) {
      const int err = errno;
      if (err != EEXIST) return core::Fail(SysError("mkdir", part, err));
      if (!IsDirectory(part)) return core::Fail(SysError("mkdir", part, ENOTDIR));
    }
    if (pos == std::string::npos) return {};
  }
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingOptions options) : options_(std::move(options)) {
  const std::string& path = options_.filename;
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (slash != std::string::npos) dir_ = path.substr(0, slash == 0 ? 1 : slash);
  // The extension is the last dot of the name itself, not of a folder.
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < nameStart) dot = path.size();
  pathStem_ = path.substr(0, dot);
  ext_ = path.substr(dot);
  stemDash_ = path.substr(nameStart, dot - nameStart) + "-";
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(cleanupMu_);
    stopping_ = true;
  }
  cleanupCv_.notify_all();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  closeFile();
}

core::Result<void> RotatingWriter::Write(std::string_view entry) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<std::int64_t>(entry.size());
  if (len > options_.maxSizeBytes) {
    return core::Fail(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.maxSizeBytes));
  }
  if (fd_ < 0) {
    if (auto r = openExistingOrNew(entry.size()); !r) return r;
  } else if (size_ + len > options_.maxSizeBytes) {
    if (auto r = rotate(); !r) return r;
  }

  const char* p = entry.data();
  std::size_t left = entry.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int err = n < 0 ? errno : EIO;
      // Reopen on the next entry: the file may have been removed or the disk
      // freed, and reopening learns how much of it really got written.
      closeFile();
      return core::Fail(
          core::Wrap("can't write log file", SysError("write", options_.filename, err)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  size_ += len;
  return {};
}

core::Result<void> RotatingWriter::openExistingOrNew(std::size_t writeLen) {
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR: a file stands where a folder should be; openNew() says so.
    if (err == ENOENT || err == ENOTDIR) return openNew();
    return core::Fail(
        core::Wrap("error getting log file info", SysError("stat", options_.filename, err)));
  }
  if (st.st_size + static_cast<std::int64_t>(writeLen) >= options_.maxSizeBytes) return rotate();

  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return rotate();
  fd_ = fd;
  size_ = st.st_size;
  requestCleanup();
  return {};
}

core::Result<void> RotatingWriter::rotate() {
  closeFile();
  return openNew();
}

core::Result<void> RotatingWriter::openNew() {
  if (auto r = MakeDirs(dir_); !r) {
    return core::Fail(core::Wrap("can't make directories for new logfile", r.error()));
  }

  const std::string& path = options_.filename;
  mode_t mode = kNewFileMode;
  bool keepMode = false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keepMode = true;
    // Two rotations within one millisecond would give the same name and the
    // second rename would destroy the first copy; take the next free one.
    auto at = now();
    std::string rotated = pathStem_ + "-" + FormatStamp(at) + ext_;
    struct stat taken;
    for (int tries = 0; tries < 1000 && ::lstat(rotated.c_str(), &taken) == 0; ++tries) {
      at += std::chrono::milliseconds(1);
      rotated = pathStem_ + "-" + FormatStamp(at) + ext_;
    }
    if (::rename(path.c_str(), rotated.c_str()) != 0) {
      const int err = errno;
      return core::Fail(core::Wrap(
          "can't rename log file",
          core::NewError(fmt::format("rename {} {}: {}", path, rotated, core::SysReason(err)))));
    }
  }

  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    return core::Fail(core::Wrap("can't open new logfile", SysError("open", path, err)));
  }
  // The umask may have narrowed the old file's mode; readers of the log expect
  // the same access as before.
  if (keepMode) (void)::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  requestCleanup();
  return {};
}

void RotatingWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::chrono::system_clock::time_point RotatingWriter::now() const {
  return options_.now ? options_.now() : system_clock::now();
}

void RotatingWriter::requestCleanup() {
  std::lock_guard lock(cleanupMu_);
  if (stopping_ || cleanupPending_) return;
  if (!cleanupThread_.joinable()) {
    try {
      cleanupThread_ = std::thread([this] { cleanupLoop(); });
    } catch (const std::system_error&) {
      return;  // no thread, no clean-up this time; the next rotation asks again
    }
  }
  cleanupPending_ = true;
  cleanupCv_.notify_one();
}

void RotatingWriter::WaitCleanupIdle() {
  std::unique_lock lock(cleanupMu_);
  idleCv_.wait(lock, [this] { return !cleanupPending_ && !cleanupRunning_; });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock lock(cleanupMu_);
  for (;;) {
    cleanupCv_.wait(lock, [this] { return stopping_ || cleanupPending_; });
    if (stopping_) break;
    cleanupPending_ = false;
    cleanupRunning_ = true;
    lock.unlock();
    try {
      cleanupOnce();
    } catch (...) {
      // Nobody to tell; the next pass tries again.
    }
    lock.lock();
    cleanupRunning_ = false;
    idleCv_.notify_all();
  }
  cleanupPending_ = false;
  idleCv_.notify_all();
}

void RotatingWriter::cleanupOnce() {
  const std::string dirPath = dir_.empty() ? std::string(".") : dir_;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), &::closedir);
  if (!dir) return;
  const int dirFd = ::dirfd(dir.get());

  std::vector<std::pair<Stamp, std::string>> rotated;
  const std::size_t nameLen = stemDash_.size() + kStampPattern.size() + ext_.size();
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name.size() != nameLen || !name.starts_with(stemDash_) || !name.ends_with(ext_)) continue;
    const auto stamp = ParseStamp(name.substr(stemDash_.size(), kStampPattern.size()));
    if (!stamp) continue;
    if (e->d_type != DT_REG) {
      struct stat st;
      if (e->d_type != DT_UNKNOWN || ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
    }
    rotated.emplace_back(*stamp, name);
  }

  std::sort(rotated.begin(), rotated.end(), std::greater<>());  // newest first
  std::size_t keep = rotated.size();
  if (options_.maxBackups > 0) keep = std::min(keep, static_cast<std::size_t>(options_.maxBackups));
  if (options_.maxAge > std::chrono::hours::zero()) {
    const auto cutoff = now() - options_.maxAge;
    while (keep > 0 && rotated[keep - 1].first < cutoff) --keep;
  }
  for (std::size_t i = keep; i < rotated.size(); ++i) {
    ::unlinkat(dirFd, rotated[i].second.c_str(), 0);  // already gone or not ours: nothing to do
  }
}

}  // namespace tavrin::log
