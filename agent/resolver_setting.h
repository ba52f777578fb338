// One way of pointing the system's resolver at the agent: the resolv.conf file
// (resolv_conf.h), or systemd-resolved's link (resolved.h). The agent picks
// one per configuration and undoes every way that holds a record, so that a
// record left by a killed agent is undone whichever way its run took.
#pragma once

#include <string>

#include "core/error.h"

namespace tavrin::agent {

class ResolverSetting {
 public:
  virtual ~ResolverSetting() = default;

  // What it changes, for the log: "/etc/resolv.conf", "systemd-resolved".
  virtual std::string What() const = 0;
  // Records what it is about to change, then points the resolver at
  // `nameserver`; whatever part was done is undone when it fails.
  virtual core::Result<void> Apply(const std::string& nameserver) = 0;
  // Puts back what the record says and forgets it; nothing to do without one.
  virtual core::Result<void> Restore() = 0;
  // True while a record waits to be restored.
  virtual bool Saved() const = 0;
  // A file whose change by another program may take the setting away (to
  // be watched, then asked StillOurs()); empty when there is none.
  virtual std::string Watched() const { return {}; }
  // False once another program has replaced what Apply set.
  virtual bool StillOurs() const { return true; }
};

}  // namespace tavrin::agent
