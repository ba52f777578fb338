// What stack traces need from the operating system; stacktrace_os_posix.cpp and
// stacktrace_os_win32.cpp implement it. Private to core.
#pragma once

#include <cstdint>

namespace tavrin::core::detail {

// The executable for libbacktrace to read its debug information from; null
// lets libbacktrace find it by itself.
const char* ExecutableForSymbols();

// An address in the running program as the executable file numbers it: they
// differ where the system loads the program elsewhere than the file asks. 0
// for an address outside the executable's own debug information.
std::uintptr_t FileAddress(std::uintptr_t pc);

}  // namespace tavrin::core::detail
