#include "agent/resolv_conf.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "agent/log.h"

namespace tavrin::agent {

namespace {

namespace file = core::file;

core::Error sysError(std::string_view op, const std::string& path, int err) {
  return core::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What the agent puts at the path itself: a new file or link renamed over
// what is there (so that there is no moment without the file), beside it
// under one name, and its folder flushed.
file::ReplaceOptions inPlaceOptions(unsigned mode) {
  file::ReplaceOptions options;
  options.mode = mode;
  options.tempSuffix = ".tavrin-new";
  options.mustSyncFolder = true;
  return options;
}

// Replaces the content of the existing file at `path`, with its owner and
// mode. A new file renamed over it, so that no reader ever sees half of
// either; a mount point cannot be renamed over, and is rewritten in place.
core::Result<void> rewrite(const std::string& path, const std::string& bytes) {
  file::ReplaceOptions options = inPlaceOptions(0644);
  options.keepOwner = true;
  if (file::Replace(path, bytes, options)) return {};
  return file::Overwrite(path, bytes);
}

// A new file at `path` (mode 0644), or over what is there (a link).
core::Result<void> replaceWithFile(const std::string& path, const std::string& bytes) {
  return file::Replace(path, bytes, inPlaceOptions(0644));
}

// A link at `path` to `target`, over the file that is there.
core::Result<void> replaceWithLink(const std::string& path, const std::string& target) {
  return file::ReplaceWithLink(path, target, inPlaceOptions(0644));
}

std::string ourContent(const std::string& nameserver, const std::string& original) {
  std::string out =
      "# Written by tavrin-agent while Tavrin DNS protection is on; the previous\n"
      "# file comes back when protection is switched off.\n";
  out += "nameserver " + nameserver + "\n";
  // Short names keep resolving as they did.
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("search", 0) == 0 || line.rfind("domain", 0) == 0) out += line + "\n";
  }
  return out;
}

}  // namespace

file::ReplaceOptions RecordOptions() {
  file::ReplaceOptions options;
  options.mode = 0600;
  options.tempSuffix = ".new";
  options.mustSyncFolder = true;
  return options;
}

ResolvConf::ResolvConf(std::string path, const file::Folder& state)
    : path_(std::move(path)), state_(state) {}

bool ResolvConf::Saved() const {
  return state_.Exists(record("ours")).value_or(false);
}

bool ResolvConf::StillOurs() const {
  auto ours = state_.ReadWhole(record("ours"));
  if (!ours) return false;
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto current = file::ReadWhole(path_);
  return current && *current == *ours;
}

core::Result<void> ResolvConf::Apply(const std::string& nameserver) {
  if (Saved()) return core::Fail("resolv.conf is already changed");
  struct stat st {};
  std::string original;
  if (lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(sysError("lstat", path_, errno));
    if (auto r = state_.Replace(record("none"), "", RecordOptions()); !r) return r;
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlink(path_.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(sysError("readlink", path_, errno));
    target.resize(static_cast<std::size_t>(n));
    if (auto text = file::ReadWhole(path_)) original = *text;  // only its search lines are used
    if (auto r = state_.Replace(record("link"), target, RecordOptions()); !r) return r;
  } else if (S_ISREG(st.st_mode)) {
    auto text = file::ReadWhole(path_);
    if (!text) return core::Fail(text.error());
    original = *text;
    if (auto r = state_.Replace(record("saved"), original, RecordOptions()); !r) return r;
  } else {
    return core::Fail(core::NewError(path_ + " is neither a file nor a link"));
  }
  const std::string ours = ourContent(nameserver, original);
  // The record is complete before the first change: "ours" marks it so.
  if (auto r = state_.Replace(record("ours"), ours, RecordOptions()); !r) return r;

  core::Result<void> changed =
      S_ISREG(st.st_mode) ? rewrite(path_, ours) : replaceWithFile(path_, ours);
  if (!changed) {
    // Whatever part was done is undone from the record.
    if (auto undone = Restore(); !undone)
      Log(Level::Error, "cannot undo a failed change of {}: {}", path_, undone.error().Message());
  }
  return changed;
}

core::Result<void> ResolvConf::Restore() {
  if (!Saved()) {
    // A record cut short before "ours" was written: nothing was changed yet.
    for (const char* name : {"saved", "link", "none"}) (void)state_.Remove(record(name));
    return {};
  }
  auto ours = state_.ReadWhole(record("ours"));
  if (!ours) return core::Fail(ours.error());
  struct stat st {};
  const bool exists = lstat(path_.c_str(), &st) == 0;
  auto current =
      exists && S_ISREG(st.st_mode) ? file::ReadWhole(path_) : core::Result<std::string>();
  const bool stillOurs = exists && S_ISREG(st.st_mode) && current && *current == *ours;

  core::Result<void> restored;
  if (!stillOurs) {
    Log(Level::Warning, "{} was changed by someone else while protection was on; left as it is",
        path_);
  } else if (auto saved = state_.ReadWhole(record("saved"))) {
    restored = rewrite(path_, *saved);
  } else if (auto target = state_.ReadWhole(record("link"))) {
    restored = replaceWithLink(path_, *target);
  } else if (state_.Exists(record("none")).value_or(false)) {
    if (unlink(path_.c_str()) != 0) restored = core::Fail(sysError("unlink", path_, errno));
    if (restored) restored = file::SyncFolder(folderOf(path_));
  } else {
    restored = core::Fail(core::NewError("the saved " + path_ + " is missing"));
  }
  if (!restored) return restored;
  // "ours" goes first: without it the rest is only left-over.
  for (const char* name : {"ours", "saved", "link", "none"}) (void)state_.Remove(record(name));
  return state_.Sync();
}

}  // namespace tavrin::agent
