// Finding and loading the installed WebView2 runtime without its loader
// library: the runtime registers itself with Edge's updater (per machine in
// the registry's 32-bit view, or per user), and its client library exports the
// function that makes an environment.
#include "loomview/win32/webview2.h"

#include <vector>

#include "core/win32_text.h"

namespace loomview::win32 {

namespace {

// The Evergreen runtime's application id with Edge's updater.
constexpr wchar_t kRuntimeId[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kClientDll[] = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

std::wstring readString(HKEY root, const std::wstring& subkey, const wchar_t* name, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring value;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ && size >= sizeof(wchar_t)) {
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) == ERROR_SUCCESS) {
      value.assign(buffer.data());
    }
  }
  RegCloseKey(key);
  return value;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// "131.0.2903.146" from a program's version record, empty without one.
std::wstring fileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> data(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info) {
    return {};
  }
  return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(LOWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." +
         std::to_wstring(LOWORD(info->dwFileVersionLS));
}

std::wstring trimSlash(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

}  // namespace

core::Result<WebView2Runtime> FindWebView2(const std::wstring& browserFolderOverride) {
  return FindWebView2In(browserFolderOverride, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER);
}

core::Result<WebView2Runtime> FindWebView2In(const std::wstring& browserFolderOverride,
                                             HKEY machine, HKEY user) {
  std::string looked;
  if (!browserFolderOverride.empty()) {
    std::wstring folder = trimSlash(browserFolderOverride);
    std::wstring dll = folder + kClientDll;
    if (isFile(dll)) {
      return WebView2Runtime{.ClientDll = dll,
                             .Version = fileVersion(folder + L"\\msedgewebview2.exe"),
                             .FixedFolder = true,
                             .Where = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"};
    }
    looked += "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (" + core::Narrow(dll) + " missing); ";
  }
  struct Place {
    HKEY root;
    REGSAM view;
    const char* name;
  };
  // The machine's runtime first, as Windows' loader does; the updater is a
  // 32-bit program, so its machine keys live in the registry's 32-bit view.
  for (const Place& place : {Place{machine, KEY_WOW64_32KEY, "machine"}, Place{user, 0, "user"}}) {
    std::wstring state =
        std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeId;
    std::wstring clients = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeId;
    std::wstring version = readString(place.root, clients, L"pv", place.view);
    if (version.empty()) version = readString(place.root, state, L"pv", place.view);
    // "0.0.0.0" stays behind once the runtime was removed.
    if (version.empty() || version == L"0.0.0.0") {
      looked += std::string(place.name) + " registration (none); ";
      continue;
    }
    std::wstring folder = readString(place.root, state, L"EBWebView", place.view);
    if (folder.empty()) {
      std::wstring location = readString(place.root, clients, L"location", place.view);
      if (!location.empty()) folder = trimSlash(location) + L"\\" + version;
    }
    std::wstring dll = trimSlash(folder) + kClientDll;
    if (!folder.empty() && isFile(dll)) {
      return WebView2Runtime{.ClientDll = dll,
                             .Version = version,
                             .FixedFolder = false,
                             .Where = std::string(place.name) + " registration"};
    }
    looked += std::string(place.name) + " registration (" + core::Narrow(version) + ", " +
              (folder.empty() ? std::string("no folder") : core::Narrow(dll) + " missing") + "); ";
  }
  if (looked.size() >= 2) looked.resize(looked.size() - 2);
  return core::Fail("no WebView2 runtime found: " + looked);
}

core::Result<CreateEnvironmentFunc> LoadWebView2(const WebView2Runtime& runtime) {
  HMODULE module =
      LoadLibraryExW(runtime.ClientDll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return core::Fail(core::WinSysError("load", core::Narrow(runtime.ClientDll), GetLastError()));
  }
  FARPROC create = GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal");
  if (!create) {
    DWORD code = GetLastError();
    FreeLibrary(module);
    return core::Fail(core::WinSysError("find the environment function in",
                                        core::Narrow(runtime.ClientDll), code));
  }
  // The library stays loaded for the life of the process, as its objects do.
  return reinterpret_cast<CreateEnvironmentFunc>(reinterpret_cast<void*>(create));
}

}  // namespace loomview::win32
