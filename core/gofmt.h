// Texts in the forms that the service's tooling reads in our log lines:
// durations as "1m30s" and records as "{Name:value Other:{A:1s}}", the way
// Go's "%v" and "%+v" print them.
//
// A record type takes part by offering, in its own namespace:
//   void AppendPlusV(std::string& out, const SocketConfig& s) {
//     core::RecordPrinter(out).Field("PingInterval", s.PingInterval).Field("Name", s.Name);
//   }
// and is then printed with core::PlusV(record).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

// "0s", "1.5s", "1m0s", "2h3m4.005s", "100ms", "1.5µs", "10ns", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

inline void AppendPlusV(std::string& out, std::string_view s) {
  out.append(s);
}
inline void AppendPlusV(std::string& out, const std::string& s) {
  out.append(s);
}
inline void AppendPlusV(std::string& out, const char* s) {
  out.append(s);
}
inline void AppendPlusV(std::string& out, bool b) {
  out.append(b ? "true" : "false");
}
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) || std::floating_point<T> void AppendPlusV(
                                                            std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
template <class Rep, class Period>
void AppendPlusV(std::string& out, std::chrono::duration<Rep, Period> d) {
  out.append(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}
// A list: "[a b c]".
template <class T>
void AppendPlusV(std::string& out, const std::vector<T>& list);
// An entry that may be absent, printed as a pointer would be: "<nil>" or "&{...}".
template <class T>
void AppendPlusV(std::string& out, const std::optional<T>& maybe);

// Writes "{Name:value ...}" into out; the closing brace comes with the destructor.
class RecordPrinter {
 public:
  explicit RecordPrinter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~RecordPrinter() { out_.push_back('}'); }
  RecordPrinter(const RecordPrinter&) = delete;
  RecordPrinter& operator=(const RecordPrinter&) = delete;

  template <class T>
  RecordPrinter& Field(std::string_view name, const T& value) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    out_.append(name).push_back(':');
    AppendPlusV(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
void AppendPlusV(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(' ');
    AppendPlusV(out, list[i]);
  }
  out.push_back(']');
}

template <class T>
void AppendPlusV(std::string& out, const std::optional<T>& maybe) {
  if (!maybe) {
    out.append("<nil>");
    return;
  }
  out.push_back('&');
  AppendPlusV(out, *maybe);
}

template <class T>
std::string PlusV(const T& value) {
  std::string out;
  AppendPlusV(out, value);
  return out;
}

}  // namespace tavrin::core
