/*
 * Cuts a byte stream into JSON texts and looks things up in parsed values. The scanner works in
 * place on one buffer: start_ marks the first byte of the current value and pos_ the next byte to
 * look at, while depth_, inString_ and escape_ carry the state from one Next() to the following
 * one, so bytes already seen are not scanned again when more arrive. A finished value is copied
 * out, start_ moves past it, and the consumed front of the buffer is dropped now and then.
 */
#include "core/json_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tavrin::core {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool endsScalar(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
         c == '"';
}

bool startsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

// Whether c can stand at offset i of a top-level number or literal that
// begins with `first`.
bool fitsScalar(char first, std::size_t i, char c) {
  // A literal is checked letter by letter, so "trux" fails at offset 3 and "truex" at offset 4. A
  // number is only checked for its character set: "1-2" passes here and is left to the caller's
  // parse.
  std::string_view word = first == 't'   ? "true"
                          : first == 'f' ? "false"
                          : first == 'n' ? "null"
                                         : "";
  if (!word.empty()) return i < word.size() && word[i] == c;
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace

// Requires pos_ >= start_, which holds at both calls since the two are equal there. Erasing moves
// the tail down, so it waits until the consumed part is the larger one: with start_ 5000 and 9000
// bytes held, 4000 are moved to drop 5000.
void JsonValueScanner::compact() {
  // Keep the buffer from growing with everything ever read.
  if (start_ > 4096 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    pos_ -= start_;
    start_ = 0;
  }
}

Result<std::optional<std::string>> JsonValueScanner::Next() {
  if (!started_) {
    while (start_ < buf_.size() && isSpace(buf_[start_])) ++start_;
    pos_ = start_;
    if (start_ == buf_.size()) {
      compact();
      return std::optional<std::string>();
    }
    if (!startsValue(buf_[start_])) {
      // Left unconsumed, so every later call fails the same way.
      return Fail(
          fmt::format("invalid character {} at the start of a json value", describe(buf_[start_])));
    }
    started_ = true;
    depth_ = 0;
    inString_ = false;
    escape_ = false;
  }
  const char first = buf_[start_];
  const bool scalar = first != '{' && first != '[' && first != '"';
  for (; pos_ < buf_.size(); ++pos_) {
    char c = buf_[pos_];
    // Tested before the size limit, so a number of exactly max_ bytes followed by a delimiter is
    // still accepted.
    if (scalar && pos_ > start_ && endsScalar(c)) break;
    // Refused at the first byte past the limit, which stays unscanned, so
    // that every later call fails the same way.
    if (pos_ - start_ == max_) return Fail(fmt::format("json value longer than {} bytes", max_));
    if (scalar) {
      if (!fitsScalar(first, pos_ - start_, c)) {
        return Fail(fmt::format("invalid character {} in a json value", describe(c)));
      }
      continue;
    }
    // Brackets inside a string must not count towards the depth. escape_ is a member because a
    // chunk can end between a backslash and the quote it escapes.
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) {
          ++pos_;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      if (depth_ == maxDepth_) {
        return Fail(fmt::format("json value nested deeper than {} levels", maxDepth_));
      }
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        ++pos_;
        break;
      }
    }
  }
  // A number or literal has no closing byte, so it is whole only once a delimiter has arrived:
  // "12" waits, while "12 " yields "12" and leaves the space for the next call.
  bool complete = scalar
                      ? pos_ < buf_.size()
                      : (pos_ > start_ && depth_ == 0 && !inString_ &&
                         (buf_[pos_ - 1] == '}' || buf_[pos_ - 1] == ']' || buf_[pos_ - 1] == '"'));
  if (!complete) return std::optional<std::string>();
  std::string value = buf_.substr(start_, pos_ - start_);
  start_ = pos_;
  started_ = false;
  compact();
  return std::optional<std::string>(std::move(value));
}

// The result points into object and lives no longer than that member. Among several loose matches
// the first in the object's iteration order wins.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

std::string_view JsonTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::discarded:
      return "invalid value";
    default:
      return "number";
  }
}

}  // namespace tavrin::core
