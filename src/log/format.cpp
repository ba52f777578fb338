#include "log/format.h"

#include <algorithm>
#include <ctime>

#include "core/redact.h"
#include "core/utf8.h"
#include "log/os.h"

namespace tavrin::log {

namespace {

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool needsQuoting(std::string_view v) {
  return !std::all_of(v.begin(), v.end(), [](char c) { return isBareChar(c); });
}

// Characters a reader of the log could not see or that would disturb the line:
// controls, invisible format marks (bidi overrides among them), separators
// other than the ASCII space, private-use and non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return false;
  if (r < 0x100) return r != 0xa0 && r != 0xad;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
      {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
      {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
      {0xd800, 0xf8ff},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},
      {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
      {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const Range& range : kHidden) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (std::size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out.append("\\x").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = core::DecodeUtf8(v, i, r);
    if (n == 0) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      ++i;
      continue;
    }
    if (isPrintable(r)) {
      out.append(v.substr(i, n));
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xf]);
    } else {
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xf]);
    }
    i += n;
  }
  out.push_back('"');
}

// Credentials never reach a log line (see core/redact.h).
void appendPair(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  out.append(key).push_back('=');
  if (core::NeedsRedaction(value)) {
    AppendValue(out, core::Redact(value));
  } else {
    AppendValue(out, value);
  }
}

// Fields that would clash with the fixed keys move under "fields.".
std::string_view writtenKey(std::string_view key) {
  if (key == "time") return "fields.time";
  if (key == "msg") return "fields.msg";
  if (key == "level") return "fields.level";
  return key;
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; the floor keeps a line from showing the next second.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  long off = 0;
  os::LocalTime(secs, tm, off);
  if (off == 0) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 sign, off / 3600, off % 3600 / 60);
}

void AppendLine(std::string& out, const Record& record) {
  std::string time;
  AppendLocalTime(time, record.time);
  out.append("time=");
  AppendValue(out, time);
  appendPair(out, "level", LevelName(record.level));
  if (!record.message.empty()) appendPair(out, "msg", record.message);

  struct Item {
    std::string_view key;
    const FieldValue* value;
  };
  std::vector<Item> items;
  items.reserve(record.fields.size());
  for (const auto& [key, value] : record.fields) items.push_back({writtenKey(key), &value});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  for (const Item& item : items) {
    if (const auto* text = std::get_if<std::string>(&item.value->Raw())) {
      appendPair(out, item.key, *text);
    } else {
      appendPair(out, item.key, item.value->Text());
    }
  }
  out.push_back('\n');
}

}  // namespace tavrin::log
