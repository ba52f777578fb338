// tavrin-agent's service: the control protocol on a Unix socket, one active
// configuration at a time, dnsdist and the system's resolver for it.
//
// A client connects (root or a member of the agent's group: checked with the
// peer's credentials before anything is read), sends "start" with its DOH and
// UDP lists, and gets "start" back with OK true once a probe has been answered
// through a DoH backend and the system's resolver points at dnsdist. The end
// of that connection, the agent's SIGTERM or SIGINT, dnsdist's death, dnsdist
// no longer answering, and another program taking resolv.conf back all put
// the resolver back and stop dnsdist; all but the first also close the
// connection, which ends the client's run.
//
// No client can hold the agent: the lookups, dnsdist's start and its probe
// run on a thread of their own under one deadline, while the main loop goes
// on serving signals and other connections; nothing ever waits to send; a
// connection that sends no whole "start" in a few seconds is closed.
//
// The saved resolver settings lie in a state folder on disk, synced before
// the resolver is touched, so that the next start undoes what a killed agent
// or a lost boot left behind.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin::agent {

// What one "start" may ask for.
inline constexpr std::size_t kMaxDohServers = 16;
inline constexpr std::size_t kMaxUdpServers = 8;

struct AgentOptions {
  std::string socketPath = "/run/tavrindns-ctl";
  // What lasts as long as one configuration: dnsdist's configuration, its
  // process record, the lock that keeps a second agent out.
  std::string runtimeDir = "/run/tavrin-agent";
  // What must survive a reboot: the saved resolver settings.
  std::string stateDir = "/var/lib/tavrin-agent";
  std::string caFile;  // a CA the DoH servers may chain to, beside the system's
  std::string group = "tavrindns";
  std::string dnsdist = "/usr/bin/dnsdist";
  std::string dnsdistUser = "_dnsdist";
  std::string resolvConf = "/etc/resolv.conf";
  // Where systemd-resolved is in charge: an existing network link to hand
  // the agent's DNS settings to, for kernels without dummy links; empty: the
  // agent makes its own link.
  std::string resolvedLink;
  // dnsdist listens here, port 53; the system's resolver is pointed at it.
  std::string listenAddress = "127.0.0.153";
  // The preload library that sets TCP_NODELAY on dnsdist's backend
  // connections; empty: started without it (for measurements).
  std::string nodelayLibrary;
};

// Where the preload library is: beside the executable (a build tree), else
// where the package puts it; empty when neither has it.
std::string FindNodelayLibrary();

// Serves until SIGTERM or SIGINT; the process's exit code.
int RunAgent(const AgentOptions& options);

}  // namespace tavrin::agent
