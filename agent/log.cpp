#include "agent/log.h"

#include <cstdio>

namespace tavrin::agent {

void LogLine(Level level, std::string_view message) {
  static constexpr const char* kNames[] = {"error", "warning", "info", "debug"};
  // One write per line, so that dnsdist's relayed lines never cut into it.
  std::string line =
      fmt::format("tavrin-agent: {}: {}\n", kNames[static_cast<int>(level)], message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::agent
