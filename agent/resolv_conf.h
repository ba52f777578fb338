// The system's resolver where systemd-resolved does not run: /etc/resolv.conf
// pointed at the agent, and put back byte for byte afterwards.
//
// What was there is saved in the agent's state folder, which lies on disk,
// before anything is changed, each record synced with its folder: an agent
// that was killed, or a machine that lost power, puts it back at the next
// start:
//   - a regular file is replaced by one with the same owner and mode (written
//     in place when it is a mount point) and its bytes restored;
//   - a symbolic link is replaced by a file and made again afterwards, so
//     that what it points to is never written; both by renaming a new one
//     over the old, so that there is no moment without the file;
//   - no file at all is restored as no file.
// A file that someone else rewrote in the meantime is left as it is.
#pragma once

#include <string>

#include "agent/resolver_setting.h"
#include "core/error.h"
#include "core/file.h"

namespace tavrin::agent {

// How the agent writes its records: each through a new file of a fixed name
// (the agent is alone, under its lock), synced, renamed, and its folder
// synced, so that a record that is there is whole and survives a power cut.
core::file::ReplaceOptions RecordOptions();

class ResolvConf : public ResolverSetting {
 public:
  // The records lie in `state`, held by its descriptor, which outlives this.
  ResolvConf(std::string path, const core::file::Folder& state);

  std::string What() const override { return path_; }
  // Saves what is at the path, then writes a file naming `nameserver` only
  // (the original's search and domain lines kept).
  core::Result<void> Apply(const std::string& nameserver) override;
  // Puts back what Apply saved and forgets it; nothing to do without a record.
  core::Result<void> Restore() override;
  // True while a saved original waits to be put back.
  bool Saved() const override;
  // Another program may rewrite or replace the file.
  std::string Watched() const override { return path_; }
  // True while the path holds exactly what Apply wrote.
  bool StillOurs() const override;

  const std::string& Path() const { return path_; }

 private:
  static std::string record(const char* name) { return std::string("resolv.conf.") + name; }

  std::string path_;
  const core::file::Folder& state_;
};

}  // namespace tavrin::agent
