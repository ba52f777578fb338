#include <sys/stat.h>

#include <cstdlib>

#include "ctl.h"

namespace ctl {

namespace {

// Where the system's agent (tavrin-agent) listens.
constexpr const char* kSystemDir = "/run";

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string PipePath(const std::string& name) {
  // A per-user agent first, in the user's runtime folder, which keeps the
  // socket out of other users' reach; then the system's agent.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  std::string user = dir + "/" + name;
  std::string system = std::string(kSystemDir) + "/" + name;
  if (!isSocket(user) && isSocket(system)) return system;
  return user;
}

}  // namespace ctl
