// The agent's log: one line per entry on standard error, which the service
// manager's journal keeps with its own time stamps.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tavrin::agent {

enum class Level { Error, Warning, Info, Debug };

void LogLine(Level level, std::string_view message);

template <class... Args>
void Log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  LogLine(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tavrin::agent
