// The line format of every log output:
//
//   time="2025-03-01T13:50:30+03:30" level=warning msg="log file created" file=/x/tavrn-app.log
//
// "time" (local, RFC 3339 with the offset, "Z" for UTC), "level", "msg" (left
// out when empty), then the fields in ascending key order; fields named "time",
// "msg" or "level" move to "fields.<key>". Values made only of ASCII letters,
// digits and - . / @ ^ _ + are bare; any other is quoted with backslash
// escapes, keeping printable non-ASCII letters as they are. URL queries, URL
// user parts and registered secrets are redacted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace tavrin::log {

// Appends one whole line, line feed included.
void AppendLine(std::string& out, const Record& record);

// "2025-03-01T13:50:30+03:30" in the machine's local time zone.
void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point t);

// Appends `value` bare when allowed, otherwise quoted and escaped.
void AppendValue(std::string& out, std::string_view value);

}  // namespace tavrin::log
