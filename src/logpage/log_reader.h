// The program's log as the Logs page reads it: the newest lines of the
// current file and of its rotated copies beside it, read from the end in
// blocks, so that the last thousand lines of a full 10 MiB file cost a few
// blocks rather than the file.
//
//   LogReader reader("/home/u/.config/tavrin/logs/tavrn-app.log");
//   LogLines last = reader.ReadLast(1000, std::nullopt);        // oldest first
//   LogLines more = reader.ReadAfter(*last.end, 1000, std::nullopt);  // written since
//
// Every file is opened before any is read, and a file is known by who it is
// rather than by its name, so a rotation in the middle of a read neither
// loses lines nor shows them twice. The current file's last line is held
// back until its line feed is written; a rotated copy cut mid-line shows its
// last line as it is. Lines come as valid UTF-8 (bad bytes become U+FFFD),
// each cut after kMaxLineBytes with "…"; empty lines are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logpage/file_os.h"

namespace tavrin::logpage {

inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kBlockBytes = 64 * 1024;

// A place between two lines of the log: an offset in one file, named by who
// the file is (rotation renames it) and by a hash of its first bytes (the id
// of a deleted copy may pass to a new file).
struct Position {
  os::FileId id;
  std::uint32_t headLen = 0;
  std::uint64_t headHash = 0;
  std::int64_t offset = 0;
  bool operator==(const Position&) const = default;
};

// The page's cursor: an opaque text, and back; nullopt for any other text.
std::string EncodePosition(const Position& p);
std::optional<Position> DecodePosition(std::string_view text);

struct LogLines {
  std::vector<std::string> lines;  // oldest first
  // After the last whole line of the newest file; none when there is no file.
  std::optional<Position> end;
  // From ReadAfter: the place asked for is gone, and these lines are the
  // newest ones instead of a continuation.
  bool reset = false;
};

class LogReader {
 public:
  // The current file's path; its rotated copies are "<stem>-<UTC time>.<ext>"
  // in the same folder.
  explicit LogReader(std::string currentFile);

  // The newest `limit` lines after `floor` (of all the files when there is
  // none, or when its file is gone).
  LogLines ReadLast(std::size_t limit, const std::optional<Position>& floor) const;
  // The newest `limit` of the lines after `from`, and after `floor` when that
  // comes later; ReadLast with `reset` when `from` is no longer there.
  LogLines ReadAfter(const Position& from, std::size_t limit,
                     const std::optional<Position>& floor) const;
  // After the last whole line written so far.
  std::optional<Position> End() const;
  // Every file's bytes, oldest first, in pieces; a line feed is put between
  // files where one does not end with its own.
  core::Result<void> CopyAll(const std::function<core::Result<void>(std::string_view)>& sink) const;

  // Whether name is one of the current file's rotated copies.
  bool IsRotatedName(std::string_view name) const;

  // One file open for a read (defined with the reading).
  struct Source;

 private:
  std::vector<Source> openAll() const;

  std::string current_;
  std::string dir_;       // the folder, "." when the path names none
  std::string stemDash_;  // "<stem>-"
  std::string ext_;       // ".log", or ""
};

}  // namespace tavrin::logpage
