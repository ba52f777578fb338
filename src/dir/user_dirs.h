// The user's directories, as the operating system names them.
#pragma once

#include <string>

#include "core/error.h"

namespace tavrin::dir {

// Windows: the roaming application data folder (%AppData%). Linux: $XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config.
core::Result<std::string> UserConfigDir();

// Windows: the user's profile folder. Linux: $HOME, else the password database.
core::Result<std::string> UserHomeDir();

}  // namespace tavrin::dir
