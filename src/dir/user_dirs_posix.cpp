#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "dir/user_dirs.h"

namespace tavrin::dir {

core::Result<std::string> UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return core::Fail("$HOME is not defined and the user has no home directory");
}

core::Result<std::string> UserConfigDir() {
  // The base-directory convention says to ignore a relative value.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  auto home = UserHomeDir();
  if (!home) return core::Fail(home.error());
  return *home + "/.config";
}

}  // namespace tavrin::dir
