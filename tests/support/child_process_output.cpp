// What a child printed, read the same way on both systems; starting and
// stopping it is in child_process_posix.cpp and child_process_win32.cpp.
#include "support/child_process.h"

namespace tavrin::test {

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return output_.find(text) != std::string::npos || eof_;
  }) && output_.find(text) != std::string::npos;
}

std::size_t ChildProcess::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
    ++count;
  }
  return count;
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace tavrin::test
