// A private network and mount namespace for the whole test process, entered
// before main (while the process has one thread): loopback up, a private /run
// (tmpfs), and /etc and /var/lib made private by overlays whose changes live
// in the sandbox's own tmpfs: /etc/resolv.conf a plain file with the bytes
// below, /etc/group with the agent's group, no state of an earlier agent.
// Nothing done inside reaches the machine's own files or settings.
#pragma once

#include <string>

namespace tavrin::agent::test {

// Empty when the sandbox is in place; otherwise why it is not (not root, no
// namespaces, no overlays).
const std::string& SandboxError();

// The bytes the private /etc/resolv.conf starts with.
inline constexpr const char* kOriginalResolvConf =
    "# the test's own resolv.conf\nnameserver 127.0.0.2\nsearch tavrin.test\n"
    "options timeout:1 attempts:1\n";

// Where the overlays keep their changes (a tmpfs that the sandbox's later
// mounts on /run hide but do not take away).
inline constexpr const char* kSandboxStore = "/run/tavrin-sandbox";

// The agent's group in the private /etc/group.
inline constexpr unsigned kAgentGid = 4242;

}  // namespace tavrin::agent::test
