// The calling thread's stack as text, symbolised from the executable's debug
// information, for crash reports.
#pragma once

#include <exception>
#include <string>

namespace tavrin::core {

// One frame per two lines, innermost first:
//   tavrin::cmd::runStep(...)
//   	/src/cmd/cmd.cpp:120
// `skip` leaves out that many innermost frames besides this function's own.
std::string CurrentStackTrace(int skip = 0);

// The stack at the point where this thread last threw an exception from our
// code, in the same form; empty when none was recorded.
std::string LastThrowStackTrace();

// For a catch handler: where the exception being handled was thrown, when
// our code threw it; otherwise (thrown inside a library) the handler's own
// stack. A crash guard shows where a failure came from, not where it was caught.
std::string CaughtStackTrace();

// What a caught failure was: the exception's message, or "unknown exception".
std::string DescribeFailure(const std::exception_ptr& failure);

}  // namespace tavrin::core
