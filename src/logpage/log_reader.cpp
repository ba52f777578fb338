#include "logpage/log_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/file.h"
#include "core/utf8.h"

namespace tavrin::logpage {

namespace {

// How much of a file's beginning tells it from a later file of the same id.
constexpr std::size_t kHeadBytes = 64;
// Layout of the time in rotated names; 'd' is a digit, anything else literal.
constexpr std::string_view kStampPattern = "dddd-dd-ddTdd-dd-dd.ddd";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr std::size_t kCopyBytes = 1 << 20;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Most lines are ASCII: checked without copying.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = core::DecodeUtf8(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The newest lines, up to a limit, newest first.
class Collector {
 public:
  explicit Collector(std::size_t limit) : limit_(limit) {}
  bool Full() const { return lines_.size() >= limit_; }
  // One line as read, without its line feed; `cut` when its end was dropped.
  void Add(std::string raw, bool cut) {
    if (Full()) return;
    if (!cut && !raw.empty() && raw.back() == '\r') raw.pop_back();
    if (cut) {
      // Not in the middle of a letter.
      std::size_t end = raw.size();
      while (end > 0 && (static_cast<unsigned char>(raw[end - 1]) & 0xc0) == 0x80) --end;
      if (end > 0 && static_cast<unsigned char>(raw[end - 1]) >= 0xc0) raw.resize(end - 1);
    }
    if (raw.empty()) return;
    if (!validUtf8(raw)) raw = core::ToValidUtf8(raw);
    if (cut) raw.append(kEllipsis);
    lines_.push_back(std::move(raw));
  }
  std::vector<std::string> OldestFirst() && {
    std::reverse(lines_.begin(), lines_.end());
    return std::move(lines_);
  }

 private:
  std::size_t limit_;
  std::vector<std::string> lines_;
};

}  // namespace

struct LogReader::Source {
  os::ReadOnlyFile file;
  std::int64_t size = 0;
  std::string head;      // the first kHeadBytes, or all of a shorter file
  bool current = false;  // the file still written to

  bool Is(const Position& p) const {
    return file.Id() == p.id && head.size() >= p.headLen &&
           fnv1a(std::string_view(head).substr(0, p.headLen)) == p.headHash;
  }
  Position At(std::int64_t offset) const {
    return Position{.id = file.Id(),
                    .headLen = static_cast<std::uint32_t>(head.size()),
                    .headHash = fnv1a(head),
                    .offset = offset};
  }
};

namespace {

using Source = LogReader::Source;

// [lo, hi) of one file from its end: each line found goes to `out` until it is
// full. A line longer than kMaxLineBytes keeps only its beginning, which is
// the part read last. Returns where the last whole line ends: with
// `holdTail`, the bytes after the last line feed are no line yet.
core::Result<std::int64_t> scanBack(const Source& src, std::int64_t lo, std::int64_t hi,
                                    bool holdTail, Collector& out) {
  std::string pending;  // the line being read, from its end backwards
  bool cut = false;
  bool sawNewline = false;
  std::int64_t wholeEnd = holdTail ? lo : hi;
  std::vector<char> buf(kBlockBytes);
  std::vector<std::size_t> feeds;  // the line feeds of a block, by their offset in it
  auto prepend = [&](const char* p, std::size_t n) {
    if (n == 0 || (holdTail && !sawNewline)) return;
    pending.insert(0, p, n);
    if (pending.size() > kMaxLineBytes) {
      pending.resize(kMaxLineBytes);
      cut = true;
    }
  };
  for (std::int64_t pos = hi; pos > lo;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kBlockBytes, pos - lo));
    const std::int64_t start = pos - static_cast<std::int64_t>(n);
    auto got = src.file.ReadAt(start, buf.data(), n);
    if (!got) return core::Fail(got.error());
    // Shorter than it was a moment ago: cut down under us; what was read stands.
    if (*got < n) return core::Fail("file shrank while being read");
    // Found forwards (memchr is fast), taken backwards.
    feeds.clear();
    for (const char* p = buf.data();
         const void* hit = std::memchr(p, '\n', n - (p - buf.data()));) {
      p = static_cast<const char*>(hit);
      feeds.push_back(static_cast<std::size_t>(p - buf.data()));
      ++p;
    }
    std::size_t idx = n;
    for (auto feed = feeds.rbegin(); feed != feeds.rend(); ++feed) {
      // buf(feed, idx) belongs to the line being read, which the feed ends.
      prepend(buf.data() + *feed + 1, idx - *feed - 1);
      if (!sawNewline) {
        sawNewline = true;
        if (holdTail) wholeEnd = start + static_cast<std::int64_t>(*feed) + 1;
      }
      if (!pending.empty()) out.Add(std::exchange(pending, {}), std::exchange(cut, false));
      if (out.Full()) return wholeEnd;
      idx = *feed;
    }
    prepend(buf.data(), idx);
    pos = start;
  }
  // At lo a line begins (the file's start, or a place between lines).
  if (!pending.empty()) out.Add(std::move(pending), cut);
  return wholeEnd;
}

// Where the last whole line of the newest file ends.
std::int64_t wholeEndOf(const Source& src) {
  if (!src.current) return src.size;
  Collector none(0);
  auto end = scanBack(src, 0, src.size, /*holdTail=*/true, none);
  return end ? *end : 0;
}

struct Floor {
  std::size_t index;    // in the sources, newest first
  std::int64_t offset;  // in that file
};

std::optional<Floor> locate(const std::vector<Source>& sources, const std::optional<Position>& p) {
  if (!p) return std::nullopt;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].Is(*p)) return Floor{i, p->offset};
  }
  return std::nullopt;
}

LogLines readFrom(const std::vector<Source>& sources, std::optional<Floor> floor,
                  std::size_t limit) {
  LogLines result;
  if (sources.empty()) return result;
  Collector out(limit);
  const std::size_t last = floor ? floor->index : sources.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    const Source& src = sources[i];
    const std::int64_t lo =
        floor && i == floor->index ? std::clamp<std::int64_t>(floor->offset, 0, src.size) : 0;
    auto end = scanBack(src, lo, src.size, src.current, out);
    if (i == 0) result.end = src.At(end ? *end : lo);
    // What cannot be read ends the read: older lines would leave a gap.
    if (!end || out.Full()) break;
  }
  result.lines = std::move(out).OldestFirst();
  return result;
}

}  // namespace

std::string EncodePosition(const Position& p) {
  return fmt::format("{:x}.{:x}.{:x}.{:x}", p.id.index, p.headLen, p.headHash, p.offset);
}

std::optional<Position> DecodePosition(std::string_view text) {
  constexpr std::size_t kParts = 4;
  std::uint64_t parts[kParts];
  for (std::size_t i = 0; i < kParts; ++i) {
    const bool last = i + 1 == kParts;
    const std::size_t dot = last ? text.size() : text.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i], 16);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(last ? dot : dot + 1);
  }
  if (parts[1] > kHeadBytes || parts[3] > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return Position{.id = {.index = parts[0]},
                  .headLen = static_cast<std::uint32_t>(parts[1]),
                  .headHash = parts[2],
                  .offset = static_cast<std::int64_t>(parts[3])};
}

LogReader::LogReader(std::string currentFile) : current_(std::move(currentFile)) {
  const std::size_t slash = current_.find_last_of(core::file::Separators());
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  dir_ = slash == std::string::npos ? "." : current_.substr(0, slash == 0 ? 1 : slash);
  std::size_t dot = current_.rfind('.');
  if (dot == std::string::npos || dot < nameStart) dot = current_.size();
  stemDash_ = current_.substr(nameStart, dot - nameStart) + "-";
  ext_ = current_.substr(dot);
}

bool LogReader::IsRotatedName(std::string_view name) const {
  if (name.size() != stemDash_.size() + kStampPattern.size() + ext_.size() ||
      !name.starts_with(stemDash_) || !name.ends_with(ext_))
    return false;
  const std::string_view stamp = name.substr(stemDash_.size(), kStampPattern.size());
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kStampPattern[i] == 'd' ? !digit : stamp[i] != kStampPattern[i]) return false;
  }
  return true;
}

std::vector<LogReader::Source> LogReader::openAll() const {
  auto open = [](const std::string& path, bool current) -> std::optional<Source> {
    bool missing = false;
    auto file = os::ReadOnlyFile::Open(path, missing);
    if (!file) return std::nullopt;  // gone, or not a file: the others still show
    auto size = file->Size();
    if (!size) return std::nullopt;
    Source src{.file = std::move(*file), .size = *size, .head = {}, .current = current};
    src.head.resize(static_cast<std::size_t>(std::min<std::int64_t>(kHeadBytes, src.size)));
    auto got = src.file.ReadAt(0, src.head.data(), src.head.size());
    if (!got) return std::nullopt;
    src.head.resize(*got);
    return src;
  };
  // Enough for a writer rotating as fast as it can; the last try stands.
  constexpr int kTries = 4;
  std::vector<Source> sources;
  for (int attempt = 1;; ++attempt) {
    sources.clear();
    // The current file before the listing: a rotation after this moment
    // leaves its lines under a rotated name that the listing finds by the
    // same id.
    std::optional<Source> current = open(current_, true);
    std::vector<std::string> rotated;
    for (std::string& name : core::file::RegularFiles(dir_)) {
      if (IsRotatedName(name)) rotated.push_back(std::move(name));
    }
    // The time in the names has a fixed layout: newest first by name.
    std::sort(rotated.begin(), rotated.end(), std::greater<>());
    for (const std::string& name : rotated) {
      std::optional<Source> src = open(os::JoinPath(dir_, name), false);
      if (!src) continue;
      // Rotated meanwhile, perhaps more than once: it goes where its new
      // name puts it, after the copies made since, whole as it was left.
      if (current && current->file.Id() == src->file.Id()) current.reset();
      sources.push_back(std::move(*src));
    }
    if (!current) return sources;
    // Rotated while the folder was being listed, the current file may have
    // been missed under either name, and later copies seen: once more.
    std::optional<Source> still = open(current_, true);
    const bool settled = still && still->file.Id() == current->file.Id();
    if (settled || attempt == kTries) {
      sources.insert(sources.begin(), std::move(*current));
      return sources;
    }
  }
}

LogLines LogReader::ReadLast(std::size_t limit, const std::optional<Position>& floor) const {
  const std::vector<Source> sources = openAll();
  return readFrom(sources, locate(sources, floor), limit);
}

LogLines LogReader::ReadAfter(const Position& from, std::size_t limit,
                              const std::optional<Position>& floor) const {
  const std::vector<Source> sources = openAll();
  const std::optional<Floor> at = locate(sources, from);
  if (!at || sources[at->index].size < from.offset) {
    LogLines fresh = readFrom(sources, locate(sources, floor), limit);
    fresh.reset = true;
    return fresh;
  }
  Floor start = *at;
  // A clear after `from` was read: only what follows the clear.
  if (const std::optional<Floor> f = locate(sources, floor);
      f && (f->index < start.index || (f->index == start.index && f->offset > start.offset)))
    start = *f;
  return readFrom(sources, start, limit);
}

std::optional<Position> LogReader::End() const {
  const std::vector<Source> sources = openAll();
  if (sources.empty()) return std::nullopt;
  return sources.front().At(wholeEndOf(sources.front()));
}

core::Result<void> LogReader::CopyAll(
    const std::function<core::Result<void>(std::string_view)>& sink) const {
  const std::vector<Source> sources = openAll();
  std::vector<char> buf(kCopyBytes);
  bool endsLine = true;
  for (auto src = sources.rbegin(); src != sources.rend(); ++src) {
    if (src->size == 0) continue;
    if (!endsLine) {
      if (auto put = sink("\n"); !put) return put;
    }
    for (std::int64_t pos = 0; pos < src->size;) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), src->size - pos));
      auto got = src->file.ReadAt(pos, buf.data(), want);
      if (!got) return core::Fail(got.error());
      if (*got == 0) break;  // cut down meanwhile: the copy ends there
      if (auto put = sink(std::string_view(buf.data(), *got)); !put) return put;
      endsLine = buf[*got - 1] == '\n';
      pos += static_cast<std::int64_t>(*got);
    }
  }
  return {};
}

}  // namespace tavrin::logpage
