#include <sys/stat.h>

#include <cstdlib>

#include "ctl.h"

namespace ctl {

// A read wakes its thread straight from the agent's write.
extern const bool kFirstReplyReadHere = true;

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
  // socket out of other users' reach; then the system's agent. Never a
  // shared folder such as /tmp: a socket planted there by another user would
  // stand in for the agent.
  std::string system = std::string(kSystemDir) + "/" + name;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return system;
  std::string user = std::string(runtime) + "/" + name;
  if (!isSocket(user) && isSocket(system)) return system;
  return user;
}

}  // namespace ctl
