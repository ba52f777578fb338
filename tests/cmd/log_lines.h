// What the command-line suites read from the program's log.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::test {

// The log without the remote fetch's lines: whether the test build's endpoint
// answers or not, its lines may or may not come before the process ends.
inline std::string WithoutRemoteFetch(const std::string& log) {
  std::string kept;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string_view line(log.data() + start, end - start);
    if (line.find("at=\"mustGetRemoteCfg()\"") == std::string_view::npos) kept.append(line);
    start = end;
  }
  return kept;
}

}  // namespace tavrin::test
