// The user folders on Windows, as SHGetKnownFolderPath names them, with a user
// whose folders carry Persian letters: the log folder must end up there.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "core/win32_text.h"
#include "dir/dir.h"
#include "dir/user_dirs.h"
#include "log/log.h"
#include "support/app_data_win32.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tavrin::dir {
namespace {

using test::RedirectedAppData;

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(core::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TEST(UserDirs, ConfigDirIsTheRoamingAppDataFolderEvenInPersianLetters) {
  test::TempDir tmp;
  const std::string appData = tmp.Path() + "\\کاربر\\AppData\\Roaming";
  RedirectedAppData redirect(appData);
  ASSERT_TRUE(redirect.Ok());
  auto got = UserConfigDir();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, appData);
}

TEST(UserDirs, HomeIsTheProfileFolder) {
  auto home = UserHomeDir();
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_TRUE(IsDirectory(*home)) << *home;
  // The profile holds the roaming application data.
  auto config = UserConfigDir();
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_TRUE(config->starts_with(*home + "\\")) << *config << " is not under " << *home;
}

// First start of a user named in Persian: the data directory, its "logs"
// folder and the log file come to be under that user's application data.
TEST(DataDir, LogFolderOfAPersianUserIsCreatedOnTheFirstEntry) {
  test::TempDir tmp;
  const std::string appData = tmp.Path() + "\\کاربر\\AppData\\Roaming";
  ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(core::Widen(appData))));
  RedirectedAppData redirect(appData);
  ASSERT_TRUE(redirect.Ok());
  auto root = DataRoot::Default();
  ASSERT_TRUE(root);
  const std::string logFile = log::GetLogFile(*root, "app.log");
  EXPECT_EQ(logFile, appData + "\\tavrin\\logs\\tavrn-app.log");

  auto writer = log::CreateLogFile(*root, "app.log");
  auto written = writer->Write("first entry\n");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_TRUE(IsDirectory(appData + "\\tavrin\\logs"));
  EXPECT_EQ(test::ReadFile(logFile), "first entry\n");
}

}  // namespace
}  // namespace tavrin::dir
