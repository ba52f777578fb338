#include "core/gofmt.h"

#include <algorithm>

namespace tavrin::core {

namespace {

// Prepends the fraction v / 10^prec without trailing zeros (and without the
// dot when it is zero); returns the integer part.
std::uint64_t prependFraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void prependInt(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built back to front, then reversed; "µ" is pushed as its bytes reversed.
  std::string rev;
  std::int64_t count = d.count();
  bool neg = count < 0;
  std::uint64_t u = neg ? -static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < kMicro) {
      rev.push_back('n');
    } else if (u < kMilli) {
      prec = 3;
      rev.append("\xb5\xc2");
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = prependFraction(rev, u, prec);
    prependInt(rev, u);
  } else {
    rev.push_back('s');
    u = prependFraction(rev, u, 9);
    prependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      prependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        prependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

}  // namespace tavrin::core
