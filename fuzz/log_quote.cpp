// The log line format: values written bare or quoted, and whole lines.
//
// Properties: a quoted value reads back, with the writer's own escapes, as
// exactly the text written; a line is one line of well-formed UTF-8 without
// control characters, and parses back into its keys in order with each value
// redacted; a registered secret never appears; redaction is never skipped
// when it would change the text.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/redact.h"
#include "fuzz_support.h"
#include "log/format.h"
#include "log/logger.h"

namespace {

using tavrin::fuzz::Check;
namespace core = tavrin::core;
namespace log = tavrin::log;

// A token of the user's update link. It holds no backslash and cannot start
// with a character that ends an escape, so a line can only show it where a
// value held it.
constexpr std::string_view kSecret = "Ztok-QMPLW";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

// The text of a quoted value, given from its opening quote on; `used` is set
// to the quoted form's length. nullopt when it is not one.
std::optional<std::string> unquote(std::string_view s, std::size_t& used) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      used = i + 1;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    std::size_t hex = 0;
    switch (s[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x':
        hex = 2;
        break;
      case 'u':
        hex = 4;
        break;
      case 'U':
        hex = 8;
        break;
      default:
        return std::nullopt;
    }
    if (hex == 0) continue;
    if (i + hex >= s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= hex; ++k) {
      int d = hexDigit(s[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    i += hex;
    if (hex == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return std::nullopt;
      appendUtf8(out, v);
    }
  }
  return std::nullopt;
}

bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/@^+").find(c) != std::string_view::npos;
}

// Code points that end or disguise a line for a reader: NEL, the line and
// paragraph separators, and the bidirectional overrides and isolates.
bool hasHiddenBreak(std::string_view s) {
  for (std::string_view mark : {"\u0085", "\u2028", "\u2029", "\u202a", "\u202b", "\u202c",
                                "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (s.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

void checkValue(std::string_view value) {
  std::string out;
  log::AppendValue(out, value);
  if (!value.empty() && std::all_of(value.begin(), value.end(), bareChar)) {
    Check(out == value, "a bare value is written as it is", out);
    return;
  }
  if (value.empty()) {
    Check(out.empty(), "an empty value is written as nothing", out);
    return;
  }
  std::size_t used = 0;
  auto back = unquote(out, used);
  Check(back.has_value() && used == out.size(), "a written value is one quoted value", out);
  Check(*back == value, "a quoted value reads back as the text written", out);
  Check(tavrin::fuzz::ValidUtf8(out), "a written value is UTF-8", out);
  for (unsigned char c : out) Check(c >= 0x20 && c != 0x7f, "a written value has no control", out);
  Check(!hasHiddenBreak(out), "a written value has no hidden line break or override", out);
}

void checkRedaction(std::string_view text) {
  const std::string redacted = core::Redact(text);
  if (!core::NeedsRedaction(text)) {
    Check(redacted == text, "redaction is needed whenever it changes the text",
          [&] { return std::string(text); });
  }
  Check(core::Redact(redacted) == redacted, "redacted text stays as it is", redacted);
  Check(redacted.find(kSecret) == std::string::npos, "redacted text has no secret", redacted);
}

// The pairs of a line: `key=value` separated by single spaces, a line feed
// at the end.
std::optional<std::vector<std::pair<std::string, std::string>>> parseLine(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t eq = line.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(line.substr(at, eq - at));
    std::size_t end;
    std::string value;
    if (eq + 1 < line.size() && line[eq + 1] == '"') {
      std::size_t used = 0;
      auto text = unquote(line.substr(eq + 1), used);
      if (!text) return std::nullopt;
      value = std::move(*text);
      end = eq + 1 + used;
    } else {
      end = std::min(line.find(' ', eq + 1), line.size());
      value = line.substr(eq + 1, end - eq - 1);
    }
    pairs.emplace_back(std::move(key), std::move(value));
    if (end == line.size()) return pairs;
    if (line[end] != ' ') return std::nullopt;
    at = end + 1;
  }
  return std::nullopt;
}

void checkLine(std::string_view input) {
  // Message and field values from the input's parts, split at NUL bytes.
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    std::size_t nul = input.find('\0', at);
    parts.emplace_back(input.substr(at, nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  const auto level = static_cast<log::Level>(tavrin::fuzz::Hash(input) % 7);
  // "time" moves under "fields."; an error field prints its message.
  const log::Fields fields{{"time", parts[3]},
                           {"at", parts[1]},
                           {"error", core::NewError(parts[2])},
                           {"count", static_cast<std::int64_t>(input.size())}};
  std::string line;
  log::AppendLine(line, log::Record{std::chrono::system_clock::from_time_t(1740824430), level,
                                    parts[0], fields, nullptr});

  Check(line.find('\n') == line.size() - 1, "a line is one line", line);
  Check(tavrin::fuzz::ValidUtf8(line), "a line is UTF-8", line);
  for (unsigned char c : std::string_view(line).substr(0, line.size() - 1))
    Check(c >= 0x20 && c != 0x7f, "a line has no control character", line);
  Check(line.find(kSecret) == std::string::npos, "a line never shows a secret", line);

  std::vector<std::pair<std::string, std::string>> want{
      {"time", "2025-03-01T10:20:30Z"}, {"level", std::string(log::LevelName(level))}};
  if (!parts[0].empty()) want.emplace_back("msg", core::Redact(parts[0]));
  want.emplace_back("at", core::Redact(parts[1]));
  want.emplace_back("count", std::to_string(input.size()));
  want.emplace_back("error", core::Redact(parts[2]));
  want.emplace_back("fields.time", core::Redact(parts[3]));
  auto got = parseLine(line);
  Check(got.has_value(), "a line parses as key=value pairs", line);
  Check(*got == want, "a line reads back as its keys in order with redacted values", line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  tzset();
  core::RegisterSecret(std::string(kSecret));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkValue(input);
  checkRedaction(input);
  checkLine(input);
  return 0;
}
