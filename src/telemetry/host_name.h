// The machine's name as the operating system reports it.
#pragma once

#include <string>

namespace tavrin::telemetry {

// Empty when it cannot be read.
std::string HostName();

}  // namespace tavrin::telemetry
