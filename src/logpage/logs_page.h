// What the Logs page asks of the back end: the newest records of the
// program's log, those written since the last look, a clear that lasts until
// the program ends (the files stay), and a copy of the files in the user's
// Downloads folder.
//
//   LogsPage logs({.logFile = log::GetLogFile("app.log"),
//                  .downloadsDir = logpage::os::UserDownloadsDir,
//                  .openFolder = [&](const std::string& url) { app.OpenFileURL(url); }});
//   LogsView view = logs.ReadLogs(1000);               // on opening the page
//   LogsView more = logs.FollowLogs(view.cursor, 1000);  // every second or so
//
// Each call opens the files afresh and reads only what it returns (and the
// blocks around it), so it answers in a time bound by its limit, not by the
// size of the files. Calls may come from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "logpage/log_reader.h"

namespace tavrin::logpage {

// The most records the page may ask for at once.
inline constexpr std::int64_t kMaxRecords = 100000;

struct LogsPageOptions {
  std::string logFile;  // the current log file
  // Where the copies go; made when it is missing.
  std::function<core::Result<std::string>()> downloadsDir;
  // Shows the folder of a copy just made (a file: URL) in the file manager;
  // none where there is no such thing.
  std::function<void(const std::string& folderUrl)> openFolder;
  // The copy's name is made from its local time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct LogsView {
  std::vector<std::string> lines;  // oldest first, one record each
  std::string cursor;              // where the next FollowLogs goes on; "" before any file
  bool reset = false;              // FollowLogs: the lines replace what is shown
};

class LogsPage {
 public:
  explicit LogsPage(LogsPageOptions options);

  // The newest `limit` records (1 to kMaxRecords; others are brought into
  // that range) written since the last clear.
  LogsView ReadLogs(std::int64_t limit) const;
  // The records written after `cursor`, at most the newest `limit`. A cursor
  // whose place is gone (its file deleted, or not a cursor at all) gives the
  // newest records instead, with `reset`.
  LogsView FollowLogs(const std::string& cursor, std::int64_t limit) const;
  // From now on, until the program ends, only later records are shown.
  void ClearLogs();
  // Copies every log file, oldest first, into one new text file in the
  // Downloads folder, "tavrin-logs-<date>-<time>.txt", shows the folder, and
  // returns the copy's path.
  core::Result<std::string> DownloadLogs() const;

 private:
  std::optional<Position> clearedAt() const;

  LogsPageOptions options_;
  LogReader reader_;
  mutable std::mutex mu_;  // guards clearedAt_
  std::optional<Position> clearedAt_;
};

// The copy's file name for a local time: "tavrin-logs-2025-03-01-13-50-30.txt";
// the n-th of one second gets "-<n>" before the extension.
std::string DownloadName(std::chrono::system_clock::time_point t, int n = 1);

}  // namespace tavrin::logpage
