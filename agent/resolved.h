// The system's resolver where systemd-resolved is in charge: a network link
// whose DNS server is the agent's address and whose routing domain "~." takes
// every name, set over resolved's D-Bus interface on the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS where set). resolved refuses DNS settings on the
// loopback link, hence a link of the agent's own, a dummy one, which takes its
// settings away with it when it is deleted. Where the kernel has no dummy
// links the operator may name a link to use instead; that one is left in
// place and only its settings are reverted.
#pragma once

#include <string>

#include "agent/resolver_setting.h"
#include "core/error.h"
#include "core/file.h"

namespace tavrin::agent {

inline constexpr const char* kResolvedLinkName = "tavrin0";

// True when resolv.conf is resolved's stub file (a link to it in
// `resolvedDir`, or a file naming its stub address 127.0.0.53); false for its
// file that lists the upstream servers, which programs read to pass it by.
bool PointsAtResolvedStub(const std::string& resolvConfPath, const std::string& resolvedDir);

class ResolvedLink : public ResolverSetting {
 public:
  // The record lies in `folder`, the runtime folder held by its descriptor,
  // which outlives this: the link and what resolved holds for it do not
  // outlive a reboot either. `givenLink` empty: the agent makes and deletes
  // the link tavrin0 itself.
  explicit ResolvedLink(const core::file::Folder& folder, std::string givenLink = "");

  // True when resolved owns its bus name and resolv.conf sends queries to it
  // (PointsAtResolvedStub); otherwise the agent takes the file way.
  static bool InCharge(const std::string& resolvConfPath);

  std::string What() const override { return "systemd-resolved"; }
  core::Result<void> Apply(const std::string& nameserver) override;
  // Reverts the link's settings and deletes the link when the agent made it.
  core::Result<void> Restore() override;
  bool Saved() const override;

 private:
  static constexpr const char* kRecord = "resolved.link";
  const core::file::Folder& folder_;
  std::string givenLink_;
};

}  // namespace tavrin::agent
