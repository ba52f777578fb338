// The user's roaming application-data folder pointed elsewhere for one scope,
// through the registry value Windows (and Wine) read it from; programs started
// meanwhile see it too. Suites using it share the CTest lock "loopback-peers".
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "core/win32_text.h"

namespace tavrin::test {

class RedirectedAppData {
 public:
  explicit RedirectedAppData(const std::string& path) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    wchar_t old[MAX_PATH * 4];
    DWORD size = sizeof(old);
    DWORD type = 0;
    if (RegQueryValueExW(key_, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(old), &size) ==
        ERROR_SUCCESS) {
      old_ = std::wstring(old, size / sizeof(wchar_t));
      oldType_ = type;
    }
    set(core::Widen(path), REG_EXPAND_SZ);
  }
  ~RedirectedAppData() {
    if (key_ == nullptr) return;
    if (old_) {
      set(*old_, oldType_);
    } else {
      RegDeleteValueW(key_, L"AppData");
    }
    RegCloseKey(key_);
  }
  RedirectedAppData(const RedirectedAppData&) = delete;
  RedirectedAppData& operator=(const RedirectedAppData&) = delete;

  bool Ok() const { return key_ != nullptr; }

 private:
  static constexpr wchar_t kShellFolders[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

  void set(const std::wstring& value, DWORD type) {
    RegSetValueExW(key_, L"AppData", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  HKEY key_ = nullptr;
  std::optional<std::wstring> old_;
  DWORD oldType_ = REG_EXPAND_SZ;
};

}  // namespace tavrin::test
