// What the fuzz targets share: a property that does not hold aborts with its
// description, so that libFuzzer keeps the input as a crash; and cut points
// derived from the input, so that one mutation changes both the bytes and how
// they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavrin::fuzz {

[[noreturn]] inline void Fail(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// detail is text, or a function that makes it, called only on failure so that
// a passing check costs nothing.
template <class Detail = std::string_view>
void Check(bool holds, std::string_view property, Detail&& detail = {}) {
  if (holds) return;
  if constexpr (std::is_invocable_v<Detail>) {
    Fail(property, std::string(detail()));
  } else {
    Fail(property, detail);
  }
}

// FNV-1a of the input: the seed of every choice a target makes.
inline std::uint64_t Hash(std::string_view data) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// splitmix64: a stream of choices from one seed.
class Choices {
 public:
  explicit Choices(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Next() % (hi - lo + 1); }

 private:
  std::uint64_t state_;
};

// data cut in pieces of 1 to maxPiece bytes, as reads might deliver it.
inline std::vector<std::string_view> Pieces(std::string_view data, std::size_t maxPiece) {
  Choices choose(Hash(data));
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = choose.Between(1, maxPiece);
    out.push_back(data.substr(at, n));
    at += out.back().size();
  }
  return out;
}

// data as single bytes.
inline std::vector<std::string_view> Bytes(std::string_view data) {
  std::vector<std::string_view> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) out.push_back(data.substr(i, 1));
  return out;
}

// True when text is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
inline bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80                   ? 1
                    : (c >= 0xc2 && c <= 0xdf) ? 2
                    : (c >= 0xe0 && c <= 0xef) ? 3
                    : (c >= 0xf0 && c <= 0xf4) ? 4
                                               : 0;
    if (n == 0 || i + n > text.size()) return false;
    char32_t r = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      r = (r << 6) | (b & 0x3f);
    }
    if ((n == 3 && (r < 0x800 || (r >= 0xd800 && r <= 0xdfff))) ||
        (n == 4 && (r < 0x10000 || r > 0x10ffff)))
      return false;
    i += n;
  }
  return true;
}

}  // namespace tavrin::fuzz
