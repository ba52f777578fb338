// The data directory on every system; user_dirs_*_test.cpp hold each
// system's own user folders.
#include "dir/dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tavrin::dir {
namespace {

// A path written with '/' in the system's own separators.
std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/',
               static_cast<char>(std::filesystem::path::preferred_separator));
  return path;
}

TEST(DataDir, JoinCleansPaths) {
  const DataRoot root("/base//conf/");
  const std::pair<std::string, std::string> cases[] = {
      {"logs/tavrn-app.log", "/base/conf/tavrin/logs/tavrn-app.log"},
      {"logs/../x", "/base/conf/tavrin/x"},
      {"./a/./b/", "/base/conf/tavrin/a/b"},
      {"", "/base/conf/tavrin"},
      // UTF-8 in, UTF-8 out, whatever the system's code page.
      {"کاربر/logs", "/base/conf/tavrin/کاربر/logs"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(root.Join(name), Native(want)) << name;
}

}  // namespace
}  // namespace tavrin::dir
