#include <cstdlib>

#include "dir/user_dirs.h"

namespace tavrin::dir {

core::Result<std::string> UserConfigDir() {
  if (const char* appData = std::getenv("AppData"); appData != nullptr && *appData != '\0') {
    return std::string(appData);
  }
  return core::Fail("%AppData% is not defined");
}

core::Result<std::string> UserHomeDir() {
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
    return std::string(profile);
  }
  return core::Fail("%userprofile% is not defined");
}

}  // namespace tavrin::dir
