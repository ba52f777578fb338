// Finding the WebView2 runtime as its installers register it, and loading
// its library. The registrations are made below a key of the test's own, so a
// real machine's runtime is neither read nor touched.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/win32_text.h"
#include "loomview/win32/webview2.h"
#include "support/temp_dir.h"

namespace loomview::win32 {
namespace {

namespace fs = std::filesystem;
using tavrin::core::Widen;

// CTest runs the cases as processes of their own, at the same time: each
// process registers below a key named after itself.
std::wstring testKey() {
  // For process 4312 this gives a key ending in \4312, and each Hive adds its own name below it,
  // as in \4312\machine.
  return L"Software\\LoomviewRuntimeLookupTest\\" + std::to_wstring(GetCurrentProcessId());
}
constexpr wchar_t kClients[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kState[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A hive of the test's own, standing for the machine's or the user's.
class Hive {
 public:
  explicit Hive(const std::wstring& name) {
    // RegCreateKeyExW makes the missing keys on the way down, so the process's key needs no step
    // of its own. The path is kept because the destructor deletes by path, not by handle.
    path_ = testKey() + L"\\" + name;
    RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                    nullptr);
  }
  ~Hive() {
    // Closed before the deletion, because Windows keeps a deleted key around until its last open
    // handle is gone. With two hives alive, the first destructor's RegDeleteKeyW fails on a key
    // that still has a subkey; the second one's removes it.
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    // The process's own key, once its last hive is gone.
    RegDeleteKeyW(HKEY_CURRENT_USER, testKey().c_str());
  }
  // The Hive keeps ownership: callers must not close the handle, and it is good only while the
  // Hive lives.
  HKEY Key() const { return key_; }
  // Creates the subkey when it is missing and reopens it otherwise, so several values can be put
  // under one subkey by repeated calls.
  void Set(const wchar_t* subkey, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(key_, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

// <root>/<version>/EBWebView/x64/EmbeddedBrowserWebView.dll, as a runtime lays it out.
std::string runtimeFolder(const tavrin::test::TempDir& dir, const std::string& version) {
  fs::path folder = fs::path(dir.Path()) / version;
  fs::create_directories(folder / "EBWebView" / "x64");
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  // Two bytes are enough for a lookup that wants the file to exist, but not for loading it; the
  // loading test relies on that.
  std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << "MZ";
  return folder.string();
}

std::wstring dllOf(const std::string& folder) {
  return Widen(folder) + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

// Each case fills two fresh hives and checks either the runtime found or the text of the error.
TEST(RuntimeLookup, TheMachinesRuntimeFirstThenTheUsersThenNone) {
  tavrin::test::TempDir dir;
  std::string machineFolder = runtimeFolder(dir, "131.0.2903.146");
  std::string userFolder = runtimeFolder(dir, "130.0.2849.80");
  struct Case {
    const char* name;
    std::wstring machineVersion, machineFolder, userVersion, userFolder;
    std::optional<std::wstring> found;  // the library, or none
    std::string where;                  // the place, or what the error says
  };
  const std::vector<Case> cases{
      {"nothing registered", L"", L"", L"", L"", std::nullopt,
       "no WebView2 runtime found: machine registration (none); user registration (none)"},
      {"the user's only", L"", L"", L"130.0.2849.80", Widen(userFolder), dllOf(userFolder),
       "user registration"},
      {"both: the machine's", L"131.0.2903.146", Widen(machineFolder), L"130.0.2849.80",
       Widen(userFolder), dllOf(machineFolder), "machine registration"},
      {"a removed runtime leaves 0.0.0.0", L"0.0.0.0", Widen(machineFolder), L"130.0.2849.80",
       Widen(userFolder), dllOf(userFolder), "user registration"},
      {"a registration whose files are gone", L"131.0.2903.146", Widen(dir.Path()) + L"\\gone", L"",
       L"", std::nullopt, "EmbeddedBrowserWebView.dll missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round and deleted at its end, so no case sees values left by the one
    // before.
    Hive machine(L"machine"), user(L"user");
    if (!c.machineVersion.empty()) {
      // A registration is spread over two keys: the version is `pv` under Clients, the folder is
      // `EBWebView` under ClientState.
      machine.Set(kClients, L"pv", c.machineVersion);
      machine.Set(kState, L"EBWebView", c.machineFolder);
    }
    if (!c.userVersion.empty()) {
      user.Set(kClients, L"pv", c.userVersion);
      user.Set(kState, L"EBWebView", c.userFolder);
    }
    // The empty first argument means no folder was named by the environment, which leaves the
    // decision to the two hives.
    core::Result<WebView2Runtime> runtime = FindWebView2In(L"", machine.Key(), user.Key());
    if (c.found) {
      ASSERT_TRUE(runtime) << runtime.error().Message();
      EXPECT_EQ(runtime->ClientDll, *c.found);
      EXPECT_EQ(runtime->Where, c.where);
      EXPECT_FALSE(runtime->FixedFolder);
    } else {
      ASSERT_FALSE(runtime);
      EXPECT_NE(runtime.error().Message().find(c.where), std::string::npos)
          << runtime.error().Message();
    }
  }
}

TEST(RuntimeLookup, AnOlderRegistrationNamesItsFolderByLocationAndVersion) {
  tavrin::test::TempDir dir;
  std::string folder = runtimeFolder(dir, "120.0.2210.91");
  Hive machine(L"machine"), user(L"user");
  machine.Set(kClients, L"pv", L"120.0.2210.91");
  // No EBWebView value is set here, so the folder has to come from `location` joined with `pv`.
  // The location ends in a backslash, and the exact comparison below fails if the join doubles it.
  machine.Set(kClients, L"location", Widen(dir.Path()) + L"\\");
  core::Result<WebView2Runtime> runtime = FindWebView2In(L"", machine.Key(), user.Key());
  ASSERT_TRUE(runtime) << runtime.error().Message();
  EXPECT_EQ(runtime->ClientDll, dllOf(folder));
  EXPECT_EQ(runtime->Version, L"120.0.2210.91");
}

TEST(RuntimeLookup, AFolderNamedByTheEnvironmentComesFirst) {
  tavrin::test::TempDir dir;
  // Both folders hold a library and the registration is complete, so only the order of the search
  // can make this one win. Its name is no version, and Version is expected to stay empty.
  std::string fixed = runtimeFolder(dir, "fixed");
  std::string registered = runtimeFolder(dir, "131.0.2903.146");
  Hive machine(L"machine"), user(L"user");
  machine.Set(kClients, L"pv", L"131.0.2903.146");
  machine.Set(kState, L"EBWebView", Widen(registered));

  core::Result<WebView2Runtime> runtime = FindWebView2In(Widen(fixed), machine.Key(), user.Key());
  ASSERT_TRUE(runtime) << runtime.error().Message();
  EXPECT_TRUE(runtime->FixedFolder);
  EXPECT_EQ(runtime->ClientDll, dllOf(fixed));
  EXPECT_EQ(runtime->Version, L"") << "no msedgewebview2.exe to read a version from";

  // A folder without the library: the registered runtime, and it was said.
  runtime = FindWebView2In(Widen(dir.Path()) + L"\\nowhere", machine.Key(), user.Key());
  ASSERT_TRUE(runtime) << runtime.error().Message();
  // The same registration that lost above is now the answer, which shows that a bad folder does
  // not end the search.
  EXPECT_EQ(runtime->ClientDll, dllOf(registered));
}

TEST(RuntimeLookup, LoadingFindsTheCreationFunctionOrSaysWhatFailed) {
  // FAKE_WEBVIEW2 is defined by the build and names a folder laid out like a runtime's. The lookup
  // is skipped: the fields are filled by hand and go straight to LoadWebView2.
  WebView2Runtime stand_in{
      .ClientDll = Widen(FAKE_WEBVIEW2) + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll",
      .Version = L"",
      .FixedFolder = true,
      .Where = "test"};
  core::Result<CreateEnvironmentFunc> create = LoadWebView2(stand_in);
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_NE(*create, nullptr);

  tavrin::test::TempDir dir;
  // This file exists but is no valid image, so the failure comes from loading it, not from a
  // missing path. The message must still name the library.
  std::string bogus = runtimeFolder(dir, "bogus");
  create = LoadWebView2(
      {.ClientDll = dllOf(bogus), .Version = L"", .FixedFolder = true, .Where = "test"});
  ASSERT_FALSE(create);
  EXPECT_NE(create.error().Message().find("EmbeddedBrowserWebView.dll"), std::string::npos)
      << create.error().Message();
}

}  // namespace
}  // namespace loomview::win32
