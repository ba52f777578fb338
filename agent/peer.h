// Who is on the other end of a control connection, read from the kernel at
// connect time, and whether that peer may control the agent: root, or a member
// of the agent's group (by primary or supplementary group).
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "core/error.h"

namespace tavrin::agent {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// SO_PEERCRED and SO_PEERGROUPS of a connected Unix socket.
core::Result<PeerCredentials> ReadPeer(int fd);

// `group` empty: root only.
bool MayControl(const PeerCredentials& peer, std::optional<gid_t> group);

}  // namespace tavrin::agent
