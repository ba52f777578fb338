// The Downloads folder on Linux, as xdg-user-dir names it, and the file: URL
// that shows a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logpage/file_os.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tavrin::logpage::os {
namespace {

struct DirsCase {
  const char* label;
  const char* userDirs;  // the file's content; null: no file
  const char* want;      // under the home folder unless it starts with "/"
};

void PrintTo(const DirsCase& c, std::ostream* os) {
  *os << c.label;
}

class Downloads : public testing::TestWithParam<DirsCase> {};

TEST_P(Downloads, FromUserDirsElseDownloadsInHome) {
  const DirsCase& c = GetParam();
  test::TempDir tmp;
  const std::string home = tmp.Path() + "/home";
  const std::string config = tmp.Path() + "/config";
  std::filesystem::create_directories(config);
  if (c.userDirs) std::ofstream(config + "/user-dirs.dirs") << c.userDirs;
  test::ScopedEnv homeEnv("HOME", home.c_str());
  test::ScopedEnv configEnv("XDG_CONFIG_HOME", config.c_str());
  auto got = UserDownloadsDir();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c.want[0] == '/' ? std::string(c.want) : home + "/" + c.want);
}

const DirsCase kDirsCases[] = {
    {"NoFile", nullptr, "Downloads"},
    {"NotNamedThere", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "Downloads"},
    {"AsXdgUserDirsUpdateWritesIt",
     "# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
     "XDG_DOWNLOAD_DIR=\"$HOME/دانلود\"\n",
     "دانلود"},
    {"Absolute", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
    {"EscapedQuoteAndDollar", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n", "a \"b\" $c"},
    {"LastOneWins", "XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n",
     "second"},
    {"CommentedOut", "#XDG_DOWNLOAD_DIR=\"$HOME/old\"\n", "Downloads"},
    {"RelativeIsNotAllowed", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "Downloads"},
    {"UnclosedQuote", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", "Downloads"},
    {"LongerNameIsAnother", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", "Downloads"},
};
INSTANTIATE_TEST_SUITE_P(UserDirs, Downloads, testing::ValuesIn(kDirsCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NewFile, IsForThisUserOnlyAndTakesNoExistingName) {
  test::TempDir tmp;
  const std::string path = tmp.Join("copy.txt");
  bool taken = false;
  auto file = NewFile::Create(path, taken);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("x"));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again = NewFile::Create(path, taken);
  EXPECT_FALSE(again);
  EXPECT_TRUE(taken);
  EXPECT_EQ(test::ReadFile(path), "x");
}

TEST(FolderUrl, EscapesAllButPlainBytes) {
  EXPECT_EQ(FolderUrl("/home/علی/My Files/50%#?"),
            "file:///home/%D8%B9%D9%84%DB%8C/My%20Files/50%25%23%3F");
  EXPECT_EQ(FolderUrl("/tmp/a-b_c.d~"), "file:///tmp/a-b_c.d~");
}

}  // namespace
}  // namespace tavrin::logpage::os
