#include <cstdlib>

#include "ctl.h"

namespace ctl {

std::string PipePath(const std::string& name) {
  // The per-user runtime folder keeps the socket out of other users' reach.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  return dir + "/" + name;
}

}  // namespace ctl
