// Errors of system calls, in one shape: "<op> <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::core {

// The C library's text for an errno value.
std::string SysReason(int err);

// "open /x: No such file or directory".
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace tavrin::core
