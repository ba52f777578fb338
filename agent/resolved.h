// The system's resolver where systemd-resolved runs: a dummy network link of
// the agent's own whose DNS server is the agent's address and whose routing
// domain "~." takes every name, set over resolved's D-Bus interface. resolved
// refuses DNS settings on the loopback link, hence a link of our own; deleting
// the link takes its settings away with it.
#pragma once

#include <string>

#include "core/error.h"
#include "core/file.h"

namespace tavrin::agent {

inline constexpr const char* kResolvedLinkName = "tavrin0";

// True when resolv.conf is resolved's stub file (a link to it in
// `resolvedDir`, or a file naming its stub address 127.0.0.53); false for its
// file that lists the upstream servers, which programs read to pass it by.
bool PointsAtResolvedStub(const std::string& resolvConfPath, const std::string& resolvedDir);

class ResolvedLink {
 public:
  // Its record lies in `folder`, held by its descriptor, which outlives this.
  explicit ResolvedLink(const core::file::Folder& folder);

  // True when resolved owns its bus name and resolv.conf sends queries to it
  // (PointsAtResolvedStub); otherwise the agent takes the file way.
  static bool InCharge(const std::string& resolvConfPath);

  core::Result<void> Apply(const std::string& nameserver);
  // Reverts and deletes the link; nothing to do without a record.
  core::Result<void> Restore();
  bool Saved() const;

 private:
  static constexpr const char* kRecord = "resolved.link";
  const core::file::Folder& folder_;
};

}  // namespace tavrin::agent
