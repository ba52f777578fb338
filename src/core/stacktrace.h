// The calling thread's stack as text, symbolised from the executable's debug
// information, for crash reports.
#pragma once

#include <string>

namespace tavrin::core {

// One frame per two lines, innermost first:
//   tavrin::cmd::runStep(...)
//   	/src/cmd/cmd.cpp:120
// `skip` leaves out that many innermost frames besides this function's own.
std::string CurrentStackTrace(int skip = 0);

}  // namespace tavrin::core
