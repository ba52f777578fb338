#include "agent/peer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin::agent {

core::Result<PeerCredentials> ReadPeer(int fd) {
  PeerCredentials peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return core::Fail(core::NewError(std::string("SO_PEERCRED: ") + std::strerror(errno)));
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  // The groups the peer had when it connected: no race with the peer's exit
  // and a reused process id, as reading /proc/<pid>/status would have.
  peer.groups.resize(16);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(peer.groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, peer.groups.data(), &bytes) == 0) {
      peer.groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE)
      return core::Fail(core::NewError(std::string("SO_PEERGROUPS: ") + std::strerror(errno)));
    peer.groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return peer;
}

bool MayControl(const PeerCredentials& peer, std::optional<gid_t> group) {
  if (peer.uid == 0) return true;
  if (!group) return false;
  return peer.gid == *group ||
         std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

}  // namespace tavrin::agent
