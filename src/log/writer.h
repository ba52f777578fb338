// Destinations of formatted log entries.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"

namespace tavrin::log {

// One destination. Write() gets one whole formatted entry (a line with its
// line feed) and writes all of it or reports why not.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Result<void> Write(std::string_view entry) = 0;
};

// The process's standard streams, written straight to the system: nothing is buffered,
// so an entry is out before the process can end.
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

}  // namespace tavrin::log
