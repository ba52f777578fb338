// JSON helpers for peers that speak a stream of values and loose key case.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::core {

// Cuts a byte stream into whole JSON values, however they were split across
// reads: append what arrives, then take values while Next() has one.
//
//   scanner.Append(chunk);
//   while (auto v = scanner.Next()) { if (!*v) break; /* more bytes needed */ use(**v); }
//
// Only the framing is checked here (brackets, strings, escapes), plus the
// bytes a value can start with and those of a top-level number or literal, so
// that garbage fails at once instead of waiting for a delimiter; the value's
// text is then parsed by the caller.
class JsonValueScanner {
 public:
  // Nesting is bounded because copying, printing or comparing a parsed value
  // recurses once per level: a deep enough one overflows the stack.
  explicit JsonValueScanner(std::size_t maxValueBytes = 1 << 20, int maxDepth = 1000)
      : max_(maxValueBytes), maxDepth_(maxDepth) {}

  void Append(std::string_view bytes) { buf_.append(bytes); }

  // The next whole value's text; nullopt while it is incomplete; an error
  // when it grows past the size or nesting limit, or cannot be JSON.
  Result<std::optional<std::string>> Next();

  // Bytes held that are not yet part of a returned value.
  std::size_t Buffered() const { return buf_.size() - start_; }

 private:
  void compact();

  std::string buf_;
  std::size_t max_;
  int maxDepth_;
  std::size_t start_ = 0;  // where the value being scanned begins
  std::size_t pos_ = 0;    // how far it has been scanned
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  bool started_ = false;
};

// The member named key: the exact name first, else one equal to it without
// regard to ASCII case. nullptr when none.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// The JSON type's name in error texts: "null", "bool", "number", "string",
// "array", "object".
std::string_view JsonTypeName(const nlohmann::json& value);

}  // namespace tavrin::core
