#include "dir/dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dir/user_dirs.h"

namespace tavrin::dir {
namespace {

class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, JoinCleansPaths) {
  SetRootDir("/base//conf/");
  const std::pair<std::string, std::string> cases[] = {
      {"logs/tavrn-app.log", "/base/conf/tavrin/logs/tavrn-app.log"},
      {"logs/../x", "/base/conf/tavrin/x"},
      {"./a/./b/", "/base/conf/tavrin/a/b"},
      {"", "/base/conf/tavrin"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Join(name), want) << name;
}

TEST(DataDir, DefaultRootFollowsTheUsersConfigDir) {
  Env xdg("XDG_CONFIG_HOME", "/xdg/conf");
  ASSERT_TRUE(SetDefaultRoot());
  EXPECT_EQ(Join("logs"), "/xdg/conf/tavrin/logs");
}

TEST(UserDirs, ConfigDirTable) {
  struct Case {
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
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UserDirs, HomeFallsBackToThePasswordDatabase) {
  Env home("HOME", nullptr);
  auto got = UserHomeDir();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(got->front(), '/');
}

}  // namespace
}  // namespace tavrin::dir
