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
#include <fstream>
#include <sstream>

namespace tavrin::agent::test {

namespace {

std::string fail(const std::string& what) {
  return what + ": " + std::strerror(errno);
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

// Mounts a private file holding `content` over `target`, which must be a
// plain file: a link would be followed, and the agent would then change the
// real link.
std::string overlay(const std::string& target, const std::string& content) {
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return target + " is not a plain file; not run, to leave it untouched";
  const std::string copy = "/run/tavrin-test" + target;
  mkdir("/run/tavrin-test", 0755);
  mkdir("/run/tavrin-test/etc", 0755);
  std::ofstream(copy, std::ios::binary) << content;
  if (mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return fail("bind " + target);
  // The overlay must be what a path lookup finds from now on.
  struct stat mounted {
  }, file{};
  if (stat(target.c_str(), &mounted) != 0 || stat(copy.c_str(), &file) != 0 ||
      mounted.st_ino != file.st_ino || mounted.st_dev != file.st_dev)
    return target + " was not overlaid";
  return "";
}

std::string enter() {
  if (geteuid() != 0) return "needs root for network and mount namespaces";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("make / private");
  if (!bringLoopbackUp()) return fail("bring lo up");
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return fail("mount /run");
  if (auto err = overlay("/etc/resolv.conf", kOriginalResolvConf); !err.empty()) return err;
  std::stringstream groups;
  groups << std::ifstream("/etc/group").rdbuf();
  std::string group = groups.str();
  if (!group.empty() && group.back() != '\n') group += '\n';
  group += "tavrindns:x:" + std::to_string(kAgentGid) + ":\n";
  return overlay("/etc/group", group);
}

// Entered at load time: unshare(CLONE_NEWNS) needs a process of one thread.
const std::string sandboxError = enter();

}  // namespace

const std::string& SandboxError() {
  return sandboxError;
}

}  // namespace tavrin::agent::test
