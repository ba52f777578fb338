// The Downloads folder on Windows, as the shell names it, and the file: URL
// that shows a folder in Explorer.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "core/win32_text.h"
#include "logpage/file_os.h"
#include "support/temp_dir.h"

namespace tavrin::logpage::os {
namespace {

// The user's Downloads folder pointed elsewhere for one scope, through the
// registry value the shell reads it from.
class RedirectedDownloads {
 public:
  explicit RedirectedDownloads(const std::string& path) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    wchar_t old[MAX_PATH * 4];
    DWORD size = sizeof(old);
    DWORD type = 0;
    if (RegQueryValueExW(key_, kDownloads, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) ==
        ERROR_SUCCESS) {
      old_ = std::wstring(old, size / sizeof(wchar_t));
      oldType_ = type;
    }
    set(core::Widen(path), REG_EXPAND_SZ);
  }
  ~RedirectedDownloads() {
    if (key_ == nullptr) return;
    if (old_) {
      set(*old_, oldType_);
    } else {
      RegDeleteValueW(key_, kDownloads);
    }
    RegCloseKey(key_);
  }
  RedirectedDownloads(const RedirectedDownloads&) = delete;
  RedirectedDownloads& operator=(const RedirectedDownloads&) = delete;
  bool Ok() const { return key_ != nullptr; }

 private:
  static constexpr wchar_t kShellFolders[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr wchar_t kDownloads[] = L"{374DE290-123F-4565-9164-39C4925E467B}";

  void set(const std::wstring& value, DWORD type) {
    RegSetValueExW(key_, kDownloads, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  HKEY key_ = nullptr;
  std::optional<std::wstring> old_;
  DWORD oldType_ = REG_EXPAND_SZ;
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
