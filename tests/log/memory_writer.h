// A log output that keeps what it is given, or fails on demand.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/writer.h"

namespace tavrin::test {

class MemoryWriter final : public log::Writer {
 public:
  core::Result<void> Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    if (fail_) return core::Fail("disk full");
    lines_.emplace_back(entry);
    return {};
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  std::vector<std::string> lines_;
};

// The part of a line after the time pair, which tests can compare exactly.
inline std::string AfterTime(const std::string& line) {
  auto at = line.find(" level=");
  return at == std::string::npos ? line : line.substr(at + 1);
}

}  // namespace tavrin::test
