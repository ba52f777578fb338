// A log file that rotates by size and cleans up its old copies.
//
// The current file keeps its name; when an entry would push it past the size
// limit it is renamed to "<base>-<UTC time>.<ext>", e.g.
// tavrn-app-2025-03-01T10-20-30.123.log, and a new empty file takes its place.
// A background task then deletes all but the newest `maxBackups` rotated files
// and any rotated file older than `maxAge`. While another program holds the
// file so that it cannot be renamed (Windows), entries go on to the current
// file past the limit and each later entry tries the rotation again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/file.h"
#include "log/writer.h"

namespace tavrin::log {

struct RotatingOptions {
  std::string filename;                                     // path of the current file
  std::int64_t maxSizeBytes = 10 * 1024 * 1024;             // per file
  int maxBackups = 3;                                       // rotated files kept; 0: no limit
  std::chrono::hours maxAge = std::chrono::hours(28 * 24);  // of rotated files; 0: no limit
  // Clock for rotated names and the age limit; tests inject their own. Called
  // from the writing thread and the clean-up thread.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingWriter final : public Writer {
 public:
  explicit RotatingWriter(RotatingOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  core::Result<void> Write(std::string_view entry) override;

  const std::string& Filename() const { return options_.filename; }

  // Blocks until no clean-up pass is pending or running. For tests.
  void WaitCleanupIdle();

 private:
  core::Result<void> openExistingOrNew(std::size_t writeLen);
  // Moves the current file (open or not) to its rotated name and starts a
  // new one; when another program holds it against the rename, keeps
  // appending to it instead.
  core::Result<void> openNew();
  // Goes on with the current file, of this size on the disk, opening it if
  // it is closed; false when it cannot be opened.
  bool keepAppending(std::int64_t size);
  void closeFile();
  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();
  std::chrono::system_clock::time_point now() const;

  RotatingOptions options_;
  // Pieces of the file name, split once: "<dir>/<stem>.<ext>".
  std::string dir_;       // folder of the log, "" for the working folder
  std::string pathStem_;  // the whole path without the extension
  std::string stemDash_;  // "<stem>-", how rotated names start
  std::string ext_;       // ".log", or "" when the name has none

  std::mutex mu_;  // guards the open file and its size
  core::file::AppendFile file_;
  std::int64_t size_ = 0;

  // Clean-up task: started on first request, one pass at a time; a request
  // made while one is pending is dropped.
  std::mutex cleanupMu_;
  std::condition_variable cleanupCv_;  // wakes the clean-up thread
  std::condition_variable idleCv_;     // wakes WaitCleanupIdle()
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  bool stopping_ = false;
  std::thread cleanupThread_;
};

}  // namespace tavrin::log
