// What the rotating writer's suites share: a test clock, a fresh folder per
// test and small file helpers. Paths are UTF-8 throughout, as the writer's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "log/rotating_writer.h"
#include "support/temp_dir.h"

namespace tavrin::log::testing_support {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Names = std::set<std::string>;

// A UTC instant from a calendar date and a time of day.
inline system_clock::time_point Utc(std::chrono::year_month_day date,
                                    system_clock::duration sinceMidnight) {
  return std::chrono::sys_days(date) + sinceMidnight;
}

// Shared by the writer and its clean-up thread, hence atomic.
class TestClock {
 public:
  explicit TestClock(system_clock::time_point t) : ticks_(t.time_since_epoch().count()) {}
  void Set(system_clock::time_point t) { ticks_ = t.time_since_epoch().count(); }
  void Advance(system_clock::duration d) { ticks_ += d.count(); }
  std::function<system_clock::time_point()> Fn() {
    return [this] { return system_clock::time_point(system_clock::duration(ticks_.load())); };
  }

 private:
  std::atomic<system_clock::rep> ticks_;
};

// UTF-8 text to a path and back; a narrow path would take the Windows code page.
inline fs::path P(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string U8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline Names List(const fs::path& dir) {
  Names names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(U8(e.path().filename()));
  return names;
}

inline ::testing::AssertionResult Ok(const core::Result<void>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Message();
}

inline std::string ErrorOf(const core::Result<void>& r) {
  return r ? "<no error>" : r.error().Message();
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingOptions Options(std::int64_t maxSize) {
    RotatingOptions o;
    o.filename = U8(dir_ / "tavrn-app.log");
    o.maxSizeBytes = maxSize;
    o.now = clock_.Fn();
    return o;
  }

  test::TempDir tmp_;
  fs::path dir_ = P(tmp_.Path());
  TestClock clock_{
      Utc(std::chrono::year(2025) / 3 / 1,
          std::chrono::hours(10) + std::chrono::minutes(20) + std::chrono::milliseconds(30123))};
};

}  // namespace tavrin::log::testing_support
