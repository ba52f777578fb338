// The Downloads folder on Windows, as the shell names it, and the file: URL
// that shows a folder in Explorer.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "core/win32_text.h"
#include "logpage/file_os.h"
#include "support/app_data_win32.h"
#include "support/temp_dir.h"

namespace tavrin::logpage::os {
namespace {

// The user's Downloads folder, by its known folder's id.
class RedirectedDownloads : public test::RedirectedShellFolder {
 public:
  explicit RedirectedDownloads(const std::string& path)
      : RedirectedShellFolder(L"{374DE290-123F-4565-9164-39C4925E467B}", path) {}
};

TEST(Downloads, TheKnownFolderEvenInPersianLetters) {
  test::TempDir tmp;
  const std::string folder = tmp.Path() + "\\کاربر\\Downloads";
  RedirectedDownloads redirect(folder);
  ASSERT_TRUE(redirect.Ok());
  auto got = UserDownloadsDir();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, folder);
}

TEST(FolderUrl, KeepsLettersAndTurnsSeparators) {
  EXPECT_EQ(FolderUrl("C:\\Users\\علی\\My Files\\50%#?"),
            "file:///C:/Users/علی/My%20Files/50%25%23%3F");
  EXPECT_EQ(FolderUrl("\\\\server\\share\\logs"), "file://server/share/logs");
}

TEST(JoinPath, WithTheSystemsSeparator) {
  EXPECT_EQ(JoinPath("C:\\Downloads", "a.txt"), "C:\\Downloads\\a.txt");
  EXPECT_EQ(JoinPath("C:\\", "a.txt"), "C:\\a.txt");
}

}  // namespace
}  // namespace tavrin::logpage::os
