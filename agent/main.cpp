// tavrin-agent: the Linux DNS agent of Tavrin Desktop.
//
//   tavrin-agent [--socket PATH] [--ca-file FILE] [--runtime-dir DIR] [--state-dir DIR]
//                [--group NAME] [--dnsdist PATH] [--dnsdist-user NAME] [--resolved-link NAME]
//                [--no-nodelay]
//
// Runs in the foreground, logs to standard error, ends on SIGTERM or SIGINT
// after putting the system's resolver back.
#include <CLI/CLI.hpp>

#include "agent/agent.h"
#include "agent/log.h"

int main(int argc, char** argv) {
  using namespace tavrin::agent;
  AgentOptions o;
  bool noNodelay = false;
  CLI::App app{"Tavrin DNS agent: serves the control socket, runs dnsdist", "tavrin-agent"};
  app.add_option("--socket", o.socketPath, "control socket path")->capture_default_str();
  app.add_option("--ca-file", o.caFile,
                 "a CA file the DoH servers' certificates may chain to, beside the system's");
  app.add_option("--runtime-dir", o.runtimeDir,
                 "folder of what lasts one configuration (dnsdist's configuration, the lock)")
      ->capture_default_str();
  app.add_option("--state-dir", o.stateDir,
                 "folder on disk of the saved resolver settings, restored at every start")
      ->capture_default_str();
  app.add_option("--group", o.group, "group whose members may control the agent")
      ->capture_default_str();
  app.add_option("--dnsdist", o.dnsdist, "the dnsdist program")->capture_default_str();
  app.add_option("--dnsdist-user", o.dnsdistUser, "the user dnsdist runs as (never root)")
      ->capture_default_str();
  app.add_option("--resolved-link", o.resolvedLink,
                 "with systemd-resolved, an existing network link to give the agent's DNS "
                 "settings to, instead of a dummy link of its own (left in place afterwards)");
  app.add_flag("--no-nodelay", noNodelay,
               "start dnsdist without the TCP_NODELAY preload (for measurements)");
  CLI11_PARSE(app, argc, argv);
  if (!noNodelay) {
    o.nodelayLibrary = FindNodelayLibrary();
    if (o.nodelayLibrary.empty())
      Log(Level::Warning, "libtavrin-nodelay.so not found: DoH lookups will be slow");
  }
  return RunAgent(o);
}
