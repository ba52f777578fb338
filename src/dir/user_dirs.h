// The user's directories, as the operating system names them.
#pragma once

#include <string>

#include "core/error.h"

namespace tavrin::dir {

// Windows: %AppData%. Linux: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config.
core::Result<std::string> UserConfigDir();

// Windows: the user profile. Linux: $HOME, else the password database.
core::Result<std::string> UserHomeDir();

}  // namespace tavrin::dir
