#include "agent/log.h"

#include <cstdio>

#include "core/redact.h"

namespace tavrin::agent {

std::string ForLog(std::string_view text) {
  // A URL's query may hold a user's credential, as the client's own log knows.
  const std::string redacted = core::Redact(text);
  std::string out;
  out.reserve(redacted.size());
  for (char c : redacted) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

void LogLine(Level level, std::string_view message) {
  static constexpr const char* kNames[] = {"error", "warning", "info", "debug"};
  // One write per line, so that dnsdist's relayed lines never cut into it;
  // what a client sent can neither start a line of its own nor leak a secret.
  std::string line =
      fmt::format("tavrin-agent: {}: {}\n", kNames[static_cast<int>(level)], ForLog(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::agent
