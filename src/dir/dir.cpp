#include "dir/dir.h"

#include <filesystem>

#include "dir/user_dirs.h"

namespace tavrin::dir {

namespace {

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

DataRoot::DataRoot(std::string_view base) : root_(joinClean(base, "tavrin")) {}

core::Result<DataRoot> DataRoot::Default() {
  auto base = UserConfigDir();
  if (!base) return core::Fail("error getting config dir");
  return DataRoot(*base);
}

std::string DataRoot::Join(std::string_view name) const {
  return joinClean(root_, name);
}

}  // namespace tavrin::dir
