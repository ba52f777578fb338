// Texts at the Windows boundary: the program keeps UTF-8, Windows takes and
// gives UTF-16, and its errors are codes with system texts. Windows only.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::core {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The system's text for a Win32 error code, in English where it has one:
// "The system cannot find the file specified."
std::string WinReason(unsigned long code);

// "<op> <path>: <reason>", as SysError gives for errno values.
Error WinSysError(std::string_view op, std::string_view path, unsigned long code);

}  // namespace tavrin::core
