#include "agent/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::agent::test {

namespace {

std::string fail(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void rmdirAll(const std::string& path) {
  std::filesystem::remove_all(path);
}

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

// A writable private copy of `target` (a folder): an overlay whose changes
// go to a tmpfs of the sandbox's own and vanish with the process.
std::string overlay(const std::string& target, const std::string& name) {
  const std::string base = std::string(kSandboxStore) + "/" + name;
  const std::string upper = base + "/upper", work = base + "/work";
  mkdir(base.c_str(), 0755);
  mkdir(upper.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  const std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0)
    return fail("overlay " + target);
  return "";
}

std::string writeFile(const std::string& path, const std::string& content) {
  // A link (a resolver manager's) is replaced, never followed.
  unlink(path.c_str());
  std::ofstream out(path, std::ios::binary);
  out << content;
  out.close();
  if (!out) return fail("write " + path);
  return "";
}

std::string enter() {
  if (geteuid() != 0) return "needs root for network and mount namespaces";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("make / private");
  if (!bringLoopbackUp()) return fail("bring lo up");
  // The overlays' own store first, on a tmpfs over /run: a later tmpfs over
  // /run (a reboot, as the agent sees it) leaves them in place.
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return fail("mount /run");
  mkdir(kSandboxStore, 0755);
  for (const auto& [target, name] : {std::pair{"/etc", "etc"}, {"/var/lib", "var-lib"}}) {
    if (auto err = overlay(target, name); !err.empty()) return err;
  }
  if (auto err = writeFile("/etc/resolv.conf", kOriginalResolvConf); !err.empty()) return err;
  std::stringstream groups;
  groups << std::ifstream("/etc/group").rdbuf();
  std::string group = groups.str();
  if (!group.empty() && group.back() != '\n') group += '\n';
  group += "tavrindns:x:" + std::to_string(kAgentGid) + ":\n";
  if (auto err = writeFile("/etc/group", group); !err.empty()) return err;
  // Whatever an earlier agent on this machine left has no place here.
  rmdirAll("/var/lib/tavrin-agent");
  return "";
}

// Entered at load time: unshare(CLONE_NEWNS) needs a process of one thread.
const std::string sandboxError = enter();

}  // namespace

const std::string& SandboxError() {
  return sandboxError;
}

}  // namespace tavrin::agent::test
