#include <shlobj.h>
#include <windows.h>

#include "core/win32_text.h"
#include "dir/user_dirs.h"

namespace tavrin::dir {

namespace {

// The folder's path as Windows names it for this user, wide until here so
// that a user name in any script survives.
core::Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path != nullptr ? core::Narrow(path) : std::string();
  CoTaskMemFree(path);
  if (out.empty())
    return core::Fail(core::NewError(
        std::string(what) + " is not defined: " + core::WinReason(static_cast<DWORD>(hr))));
  return out;
}

}  // namespace

core::Result<std::string> UserConfigDir() {
  return knownFolder(FOLDERID_RoamingAppData, "%AppData%");
}

core::Result<std::string> UserHomeDir() {
  return knownFolder(FOLDERID_Profile, "%userprofile%");
}

}  // namespace tavrin::dir
