#include "dir/dir.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/shared_mutex.h"
#include "dir/user_dirs.h"

namespace tavrin::dir {

namespace {

core::SharedMutex rootLock;
std::string root;

// Paths as UTF-8: a narrow std::filesystem::path would take the Windows
// code page instead.
std::filesystem::path fromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string joinClean(std::string_view base, std::string_view name) {
  const std::u8string cleaned =
      (fromUtf8(base) / fromUtf8(name)).lexically_normal().make_preferred().u8string();
  std::string joined(cleaned.begin(), cleaned.end());
  // A cleaned path has no trailing separator, except the root itself.
  while (joined.size() > 1 && (joined.back() == '/' || joined.back() == '\\')) joined.pop_back();
  return joined;
}

}  // namespace

core::Result<void> SetDefaultRoot() {
  auto base = UserConfigDir();
  if (!base) return core::Fail("error getting config dir");
  SetRootDir(*base);
  return {};
}

void SetRootDir(std::string_view base) {
  std::string next = joinClean(base, "tavrin");
  std::unique_lock lock(rootLock);
  root = std::move(next);
}

std::string Join(std::string_view name) {
  std::shared_lock lock(rootLock);
  return joinClean(root, name);
}

}  // namespace tavrin::dir
