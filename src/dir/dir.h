// The program's data directory: the user's configuration directory joined
// with "tavrin". The log files lie in its "logs" folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::dir {

// Fixes the data directory from the user's configuration directory. Fails
// with "error getting config dir" when the system cannot name one.
core::Result<void> SetDefaultRoot();

// Sets the data directory to base joined with "tavrin".
void SetRootDir(std::string_view base);

// The data directory joined with name, cleaned ("a/./b/../c" is "a/c").
std::string Join(std::string_view name);

}  // namespace tavrin::dir
