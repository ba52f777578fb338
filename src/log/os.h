// What the log module asks of the operating system beyond its files (which
// core/file.h has): the standard streams and the local time zone. One file
// per system implements it (os_posix.cpp, os_win32.cpp).
#pragma once

#include <ctime>
#include <string_view>

#include "core/error.h"

namespace tavrin::log::os {

enum class StdStream { STDOUT_STREAM, STDERR_STREAM };
// All of data to the process's standard output or error, unbuffered.
core::Result<void> WriteStd(StdStream stream, std::string_view data);

// The local calendar time of secs and the zone's offset from UTC in seconds.
void LocalTime(std::time_t secs, std::tm& tm, long& offsetSeconds);

}  // namespace tavrin::log::os
