// A private network and mount namespace for the whole test process, entered
// before main (while the process has one thread): loopback up, a private /run
// (tmpfs), and private copies of /etc/resolv.conf and /etc/group mounted over
// the real ones. Nothing done inside reaches the machine's own settings.
#pragma once

#include <string>

namespace tavrin::agent::test {

// Empty when the sandbox is in place; otherwise why it is not (not root, no
// namespaces, a resolv.conf that is not a plain file).
const std::string& SandboxError();

// The bytes the private /etc/resolv.conf starts with.
inline constexpr const char* kOriginalResolvConf =
    "# the test's own resolv.conf\nnameserver 127.0.0.2\nsearch tavrin.test\n"
    "options timeout:1 attempts:1\n";

// The agent's group in the private /etc/group.
inline constexpr unsigned kAgentGid = 4242;

}  // namespace tavrin::agent::test
