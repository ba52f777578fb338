#include "log/rotating_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrin::log {
namespace {

namespace file = core::file;

using std::chrono::milliseconds;
using std::chrono::system_clock;
using Stamp = std::chrono::sys_time<milliseconds>;

// Layout of the time in rotated names; 'd' is a digit, anything else literal.
constexpr std::string_view kStampPattern = "dddd-dd-ddTdd-dd-dd.ddd";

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

}  // namespace

RotatingWriter::RotatingWriter(RotatingOptions options) : options_(std::move(options)) {
  const std::string& path = options_.filename;
  const std::size_t slash = path.find_last_of(file::Separators());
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
  if (!file_.IsOpen()) {
    if (auto r = openExistingOrNew(entry.size()); !r) return r;
  } else if (size_ + len > options_.maxSizeBytes) {
    // While another program holds the file against its rename, the entry
    // goes to the current file past its limit; this tries again each time.
    if (auto r = openNew(); !r) return r;
  }

  if (auto written = file_.Write(entry); !written) {
    // Reopen on the next entry: the file may have been removed or the disk
    // freed, and reopening learns how much of it really got written.
    closeFile();
    return core::Fail(core::Wrap("can't write log file", written.error()));
  }
  size_ += len;
  return {};
}

core::Result<void> RotatingWriter::openExistingOrNew(std::size_t writeLen) {
  auto info = file::Stat(options_.filename);
  // Missing, or a file stands where a folder should be: openNew() says so.
  if (!info && core::Is(info.error(), file::NotAFolder())) return openNew();
  if (!info) return core::Fail(core::Wrap("error getting log file info", info.error()));
  if (!*info) return openNew();
  const std::int64_t size = (*info)->size;
  if (size + static_cast<std::int64_t>(writeLen) >= options_.maxSizeBytes) return openNew();

  file::AppendFile existing = file::AppendFile::OpenExisting(options_.filename);
  if (!existing.IsOpen()) return openNew();
  file_ = std::move(existing);
  size_ = size;
  requestCleanup();
  return {};
}

core::Result<void> RotatingWriter::openNew() {
  if (auto r = file::MakeDirs(dir_); !r) {
    closeFile();
    return core::Fail(core::Wrap("can't make directories for new logfile", r.error()));
  }

  const std::string& path = options_.filename;
  // The new file keeps the old one's access.
  std::optional<unsigned> mode;
  auto info = file::Stat(path);
  if (info && *info) {
    mode = (*info)->mode;
    // Two rotations within one millisecond would give the same name and the
    // second rename would destroy the first copy; take the next free one.
    auto at = now();
    std::string rotated = pathStem_ + "-" + FormatStamp(at) + ext_;
    for (int tries = 0; tries < 1000 && file::Exists(rotated); ++tries) {
      at += std::chrono::milliseconds(1);
      rotated = pathStem_ + "-" + FormatStamp(at) + ext_;
    }
    // Renamed while still open: the writer's own handle lets others rename
    // the file, and it is still there to append to if the rename fails.
    if (auto renamed = file::Rename(path, rotated); !renamed) {
      if (core::Is(renamed.error(), file::Held()) && keepAppending((*info)->size)) return {};
      closeFile();
      return core::Fail(core::Wrap("can't rename log file", renamed.error()));
    }
  }
  closeFile();

  auto created = file::AppendFile::Create(path, mode);
  if (!created) return core::Fail(core::Wrap("can't open new logfile", created.error()));
  file_ = std::move(*created);
  size_ = 0;
  requestCleanup();
  return {};
}

bool RotatingWriter::keepAppending(std::int64_t size) {
  if (file_.IsOpen()) return true;
  file_ = file::AppendFile::OpenExisting(options_.filename);
  if (!file_.IsOpen()) return false;
  size_ = size;
  requestCleanup();
  return true;
}

void RotatingWriter::closeFile() {
  file_.Close();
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
  std::vector<std::pair<Stamp, std::string>> rotated;
  const std::size_t nameLen = stemDash_.size() + kStampPattern.size() + ext_.size();
  for (std::string& name : file::RegularFiles(dirPath)) {
    if (name.size() != nameLen || !name.starts_with(stemDash_) || !name.ends_with(ext_)) continue;
    const auto stamp =
        ParseStamp(std::string_view(name).substr(stemDash_.size(), kStampPattern.size()));
    if (!stamp) continue;
    rotated.emplace_back(*stamp, std::move(name));
  }

  std::sort(rotated.begin(), rotated.end(), std::greater<>());  // newest first
  std::size_t keep = rotated.size();
  if (options_.maxBackups > 0) keep = std::min(keep, static_cast<std::size_t>(options_.maxBackups));
  if (options_.maxAge > std::chrono::hours::zero()) {
    const auto cutoff = now() - options_.maxAge;
    while (keep > 0 && rotated[keep - 1].first < cutoff) --keep;
  }
  for (std::size_t i = keep; i < rotated.size(); ++i) {
    // Already gone: nothing to do.
    (void)file::Remove(file::Join(dirPath, rotated[i].second));
  }
}

}  // namespace tavrin::log
