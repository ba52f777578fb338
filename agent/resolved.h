// The system's resolver where systemd-resolved runs: a dummy network link of
// the agent's own whose DNS server is the agent's address and whose routing
// domain "~." takes every name, set over resolved's D-Bus interface. resolved
// refuses DNS settings on the loopback link, hence a link of our own; deleting
// the link takes its settings away with it.
#pragma once

#include <string>

#include "core/error.h"

namespace tavrin::agent {

inline constexpr const char* kResolvedLinkName = "tavrin0";

class ResolvedLink {
 public:
  explicit ResolvedLink(std::string stateDir);

  // True when resolved owns its bus name and resolv.conf sends queries to it
  // (its stub address, or a link into its folder).
  static bool InCharge(const std::string& resolvConfPath);

  core::Result<void> Apply(const std::string& nameserver);
  // Reverts and deletes the link; nothing to do without a record.
  core::Result<void> Restore();
  bool Saved() const;

 private:
  std::string record() const { return stateDir_ + "/resolved.link"; }
  std::string stateDir_;
};

}  // namespace tavrin::agent
