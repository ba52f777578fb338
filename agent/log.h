// The agent's log: one line per entry on standard error, which the service
// manager's journal keeps with its own time stamps.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tavrin::agent {

enum class Level { Error, Warning, Info, Debug };

// `message` with URL queries and user parts hidden and every control byte
// (a line feed among them) written as \xNN: what the log line holds.
std::string ForLog(std::string_view text);

void LogLine(Level level, std::string_view message);

template <class... Args>
void Log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  LogLine(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tavrin::agent
