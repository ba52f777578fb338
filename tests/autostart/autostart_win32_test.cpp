// The Windows sign-in entry against the system's own Task Scheduler and
// registry: under Wine in CI, and on a real machine from an elevated console
// (README, "The Windows GUI suite"), where the stored task is also read back.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <oleauto.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "autostart/autostart.h"
#include "autostart/task_scheduler.h"
#include "core/win32_text.h"

namespace tavrin::autostart {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A name of this test run's own, so that a real machine's entries are never touched.
std::string testName(const std::string& what) {
  return "Tavrin Desktop test " + what + " " + std::to_string(GetCurrentProcessId());
}

std::optional<std::wstring> runValue(const std::string& name) {
  wchar_t data[1024];
  DWORD size = sizeof(data);
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, core::Widen(name).c_str(), RRF_RT_REG_SZ, nullptr,
                   data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

// The task's file, where the Task Scheduler keeps each registered task.
std::string taskFile(const std::string& name) {
  wchar_t windows[MAX_PATH];
  GetWindowsDirectoryW(windows, MAX_PATH);
  return core::Narrow(windows) + "\\System32\\Tasks\\" + name;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(core::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The task file's text: UTF-16 with a byte-order mark on Windows.
std::string taskText(const std::string& name) {
  std::ifstream in(std::filesystem::path(core::Widen(taskFile(name))), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string raw = bytes.str();
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::wstring wide((raw.size() - 2) / 2, L'\0');
    raw.copy(reinterpret_cast<char*>(wide.data()), wide.size() * 2, 2);
    return core::Narrow(wide);
  }
  return raw;
}

// Deletes the task the way a user does in the Task Scheduler's window.
void deleteTaskByHand(const std::string& name) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  taskschd::ITaskService* service = nullptr;
  ASSERT_EQ(CoCreateInstance(taskschd::kTaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                             taskschd::kITaskService, reinterpret_cast<void**>(&service)),
            S_OK);
  VARIANT none;
  VariantInit(&none);
  ASSERT_EQ(service->Connect(none, none, none, none), S_OK);
  taskschd::ITaskFolder* root = nullptr;
  BSTR slash = SysAllocString(L"\\");
  ASSERT_EQ(service->GetFolder(slash, &root), S_OK);
  BSTR task = SysAllocString(core::Widen(name).c_str());
  EXPECT_EQ(root->DeleteTask(task, 0), S_OK);
  SysFreeString(task);
  SysFreeString(slash);
  root->Release();
  service->Release();
  CoUninitialize();
}

std::string userName() {
  wchar_t name[256];
  DWORD size = 256;
  GetUserNameW(name, &size);
  return core::Narrow(name);
}

TEST(RunKey, TheValueStartsTheProgramHiddenAndGoesWithOff) {
  const std::string name = testName("run");
  auto entry = NewWindowsEntry({.program = "C:\\Program Files\\Tavrin\\tavrin.exe",
                                .logonTask = false,
                                .taskName = testName("unused task"),
                                .runValue = name,
                                .user = userName()});
  EXPECT_EQ(entry->Exists(), false);
  ASSERT_TRUE(entry->Make());
  EXPECT_EQ(runValue(name), std::wstring(L"\"C:\\Program Files\\Tavrin\\tavrin.exe\" --hidden"));
  EXPECT_EQ(entry->Exists(), true);
  // Removed by hand: the switch sees it off.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, core::Widen(name).c_str());
  EXPECT_EQ(entry->Exists(), false);
  ASSERT_TRUE(entry->Make());
  ASSERT_TRUE(entry->Remove());
  EXPECT_FALSE(runValue(name));
  EXPECT_EQ(entry->Exists(), false);
  EXPECT_TRUE(entry->Remove()) << "removing no entry";
}

TEST(LogonTask, RegisteredFoundAndRemovedWithTheRunValueBeforeIt) {
  const std::string name = testName("task");
  const std::string run = testName("run before task");
  WindowsEntryOptions options{.program = "C:\\Program Files\\Tavrin\\tavrin.exe",
                              .logonTask = true,
                              .taskName = name,
                              .runValue = run,
                              .user = userName()};
  // A Run value from a time the program was not elevated.
  ASSERT_TRUE(NewWindowsEntry({.program = options.program,
                               .logonTask = false,
                               .taskName = name,
                               .runValue = run,
                               .user = options.user})
                  ->Make());
  auto entry = NewWindowsEntry(options);
  ASSERT_TRUE(entry->Make()) << "the task was not registered";
  EXPECT_FALSE(runValue(run)) << "a second entry would start a second copy";
  EXPECT_EQ(entry->Exists(), true);
  EXPECT_TRUE(fileExists(taskFile(name))) << taskFile(name);

  // Wine keeps a task without its trigger, principal and command; a real
  // machine keeps what was registered.
  if (!underWine()) {
    std::string xml = taskText(name);
    for (const char* part :
         {"<LogonTrigger>", "<RunLevel>HighestAvailable</RunLevel>",
          "<LogonType>InteractiveToken</LogonType>",
          "<Command>C:\\Program Files\\Tavrin\\tavrin.exe</Command>",
          "<Arguments>--hidden</Arguments>", "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"}) {
      EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    }
  }

  deleteTaskByHand(name);
  EXPECT_EQ(entry->Exists(), false);
  ASSERT_TRUE(entry->Make());
  ASSERT_TRUE(entry->Remove());
  EXPECT_EQ(entry->Exists(), false);
  EXPECT_FALSE(fileExists(taskFile(name)));
  EXPECT_TRUE(entry->Remove()) << "removing no entry";
}

// The program's own entry: a logon task when it runs elevated (as Wine's
// programs do, and an administrator's copy of the program), else the Run key.
TEST(ThisProgram, ChoosesTheTaskWhenElevated) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
  CloseHandle(token);
  auto entry = ForThisProgram();
  ASSERT_TRUE(entry) << entry.error().Message();
  if ((*entry)->Exists().value_or(true))
    GTEST_SKIP() << "this user's own entry is on (or unreadable): left as it is";
  if (underWine() || elevation.TokenIsElevated) {
    // Made and removed again at once: a real machine keeps nothing of it.
    ASSERT_TRUE((*entry)->Make());
    EXPECT_FALSE(runValue("Tavrin Desktop"));
    EXPECT_EQ((*entry)->Exists(), true);
    ASSERT_TRUE((*entry)->Remove());
    EXPECT_EQ((*entry)->Exists(), false);
  } else {
    GTEST_SKIP() << "run from an elevated console to see the task chosen";
  }
}

}  // namespace
}  // namespace tavrin::autostart
