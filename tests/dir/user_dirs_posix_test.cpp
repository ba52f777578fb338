// The user folders on Linux: the XDG base-directory rules and the password
// database.
#include <gtest/gtest.h>

#include "dir/dir.h"
#include "dir/user_dirs.h"
#include "support/env.h"

namespace tavrin::dir {
namespace {

using Env = test::ScopedEnv;

TEST(DataDir, DefaultRootFollowsTheUsersConfigDir) {
  // Set before Default() is called, so that the root resolves to /xdg/conf; Join then puts
  // "tavrin" between it and "logs".
  Env xdg("XDG_CONFIG_HOME", "/xdg/conf");
  auto root = DataRoot::Default();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Join("logs"), "/xdg/conf/tavrin/logs");
}

TEST(UserDirs, ConfigDirTable) {
  struct Case {
    // A null pointer stands for a variable that is not set, a case apart from the empty string;
    // both fall back to home plus "/.config".
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg"},
      {"relative/cfg", "/home/u", "/home/u/.config"},  // relative values are ignored
      {"", "/home/u", "/home/u/.config"},
      {nullptr, "/home/v", "/home/v/.config"},
  };
  for (const auto& c : cases) {
    Env xdg("XDG_CONFIG_HOME", c.xdg);
    Env home("HOME", c.home);
    auto got = UserConfigDir();
    // A failure here leaves the whole test, so later rows do not run and *got is never read
    // without a value.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UserDirs, HomeFallsBackToThePasswordDatabase) {
  Env home("HOME", nullptr);
  auto got = UserHomeDir();
  ASSERT_TRUE(got) << got.error().Message();
  // The account's real home differs by machine, so only its form is checked: an absolute path.
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(got->front(), '/');
}

}  // namespace
}  // namespace tavrin::dir
