// tavrin-agent's service: the control protocol on a Unix socket, one active
// configuration at a time, dnsdist and the system's resolver for it.
//
// A client connects (root or a member of the agent's group: checked with the
// peer's credentials before anything is read), sends "start" with its DOH and
// UDP lists, and gets "start" back with OK true once a probe has been answered
// through a DoH backend and the system's resolver points at dnsdist. The end
// of that connection, the agent's SIGTERM or SIGINT, and dnsdist's death all
// put the resolver back and stop dnsdist; dnsdist's death also closes the
// connection, which ends the client's run. A record in the runtime folder lets
// the next start undo what an agent killed with SIGKILL left behind.
#pragma once

#include <string>

namespace tavrin::agent {

struct AgentOptions {
  std::string socketPath = "/run/tavrindns-ctl";
  // The agent's own state: dnsdist's configuration, the saved resolver settings.
  std::string runtimeDir = "/run/tavrin-agent";
  std::string caFile;  // a CA the DoH servers may chain to, beside the system's
  std::string group = "tavrindns";
  std::string dnsdist = "/usr/bin/dnsdist";
  std::string resolvConf = "/etc/resolv.conf";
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
