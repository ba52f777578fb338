/*
 * Decodes UTF-8 strictly, one sequence at a time; the repair loop copies what the decoder accepts
 * and replaces a single byte wherever it returns 0.
 */
#include "core/utf8.h"

namespace tavrin::core {

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of s is refused without reading
  // past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    r = (char32_t(c & 0x1f) << 6) | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    r = (char32_t(c & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    // E0 80 80 gives 0 and ED A0 80 gives 0xD800: both pass the byte tests and are refused only
    // here.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3f) << 12) | (char32_t(b(2) & 0x3f) << 6) |
        (b(3) & 0x3f);
    if (r < 0x10000 || r > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    if (std::size_t n = DecodeUtf8(s, i, r); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // A lone E2 82 becomes two marks, one per byte.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace tavrin::core
