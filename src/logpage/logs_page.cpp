/*
 * Serves the Logs page by adding a clear mark and text cursors to what LogReader reads. A read
 * uses the clear mark as its floor, and a follow goes on from the position decoded out of the last
 * view's cursor. Clearing moves the mark and touches no file, so a download, which does not
 * consult the mark, still copies the records hidden from the page.
 */
#include "logpage/logs_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/file.h"
#include "log/os.h"

namespace tavrin::logpage {

namespace {

// The clamp comes before the cast because a negative limit would turn into a huge size_t: -5 gives
// 1, and 200000 gives 100000.
std::size_t clampLimit(std::int64_t limit) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, kMaxRecords));
}

LogsView toView(LogLines read) {
  return LogsView{.lines = std::move(read.lines),
                  .cursor = read.end ? EncodePosition(*read.end) : std::string(),
                  .reset = read.reset};
}

// Enough tries for many copies within one second.
constexpr int kNameTries = 100;

}  // namespace

std::string DownloadName(std::chrono::system_clock::time_point t, int n) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round up; stepping back then names the second under way, so 13:50:30.7 gives 30,
  // not 31.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  long offset = 0;
  log::os::LocalTime(secs, tm, offset);
  std::string name =
      fmt::format("tavrin-logs-{:04}-{:02}-{:02}-{:02}-{:02}-{:02}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 1) name += fmt::format("-{}", n);
  return name + ".txt";
}

LogsPage::LogsPage(LogsPageOptions options)
    : options_(std::move(options)), reader_(options_.logFile) {}

std::optional<Position> LogsPage::clearedAt() const {
  std::lock_guard lock(mu_);
  return clearedAt_;
}

LogsView LogsPage::ReadLogs(std::int64_t limit) const {
  return toView(reader_.ReadLast(clampLimit(limit), clearedAt()));
}

LogsView LogsPage::FollowLogs(const std::string& cursor, std::int64_t limit) const {
  const std::optional<Position> from = DecodePosition(cursor);
  if (!from) {
    LogsView fresh = ReadLogs(limit);
    fresh.reset = true;
    return fresh;
  }
  return toView(reader_.ReadAfter(*from, clampLimit(limit), clearedAt()));
}

void LogsPage::ClearLogs() {
  // The files are read before the lock is taken, so other calls do not wait on the disk for the
  // mark.
  std::optional<Position> end = reader_.End();
  std::lock_guard lock(mu_);
  clearedAt_ = std::move(end);
}

core::Result<std::string> LogsPage::DownloadLogs() const {
  if (!options_.downloadsDir) return core::Fail("no downloads folder");
  auto dir = options_.downloadsDir();
  if (!dir) return core::Fail(core::Wrap("finding the downloads folder", dir.error()));
  if (auto made = core::file::MakeDirs(*dir); !made) return core::Fail(made.error());

  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  std::string path;
  std::optional<os::NewFile> file;
  for (int n = 1; n <= kNameTries && !file; ++n) {
    path = os::JoinPath(*dir, DownloadName(now, n));
    bool taken = false;
    auto made = os::NewFile::Create(path, taken);
    if (made) {
      // A taken name moves on to the next n; other errors, and the last try's, return, so file is
      // set once the loop ends.
      file = std::move(*made);
    } else if (!taken || n == kNameTries) {
      return core::Fail(made.error());
    }
  }

  auto copied = reader_.CopyAll([&](std::string_view bytes) { return file->Write(bytes); });
  // Closed even after a failed copy, so the file is no longer open when it is removed.
  auto closed = file->Close();
  if (!copied || !closed) {
    // No half copy left behind to be sent to support.
    os::RemoveFile(path);
    return core::Fail(copied ? closed.error() : copied.error());
  }
  if (options_.openFolder) options_.openFolder(os::FolderUrl(*dir));
  return path;
}

}  // namespace tavrin::logpage
