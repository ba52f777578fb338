// The sign-in entry on Windows: a logon task of the user's own, run at the
// highest privileges, when the program runs elevated; else the user's Run
// key. The manifest asks for the highest available privileges, and Windows
// starts no program that asks for elevation from the Run key: an
// administrator's copy would never come up at sign-in there.
#include <windows.h>
// After windows.h, which they need.
#include <oleauto.h>
#include <sddl.h>

#include <utility>

#include "autostart/autostart.h"
#include "autostart/task_scheduler.h"
#include "core/win32_text.h"

namespace tavrin::autostart {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A COM reference that releases itself.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::string& utf8) : s_(SysAllocString(core::Widen(utf8).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(s_); }
  operator BSTR() const { return s_; }

 private:
  BSTR s_;
};

// COM on this thread for one call: every page call runs on a thread of its
// own, and one that has COM already keeps its own kind.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  bool Usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

core::Error comError(std::string_view what, HRESULT hr) {
  return core::NewError(std::string(what) + ": " + core::WinReason(static_cast<unsigned long>(hr)));
}

bool notFound(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
         hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// The Task Scheduler's root folder on this machine, as this user.
core::Result<void> rootFolder(Ref<taskschd::ITaskService>& service,
                              Ref<taskschd::ITaskFolder>& root) {
  HRESULT hr = CoCreateInstance(taskschd::kTaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                taskschd::kITaskService, reinterpret_cast<void**>(service.put()));
  if (FAILED(hr)) return core::Fail(comError("no task scheduler", hr));
  VARIANT none;
  VariantInit(&none);
  hr = service->Connect(none, none, none, none);
  if (FAILED(hr)) return core::Fail(comError("task scheduler not reached", hr));
  hr = service->GetFolder(Bstr("\\"), root.put());
  if (FAILED(hr)) return core::Fail(comError("task scheduler's root folder not opened", hr));
  return {};
}

class WindowsEntry final : public Entry {
 public:
  explicit WindowsEntry(WindowsEntryOptions options) : o_(std::move(options)) {}

  core::Result<bool> Exists() override {
    auto run = runValueExists();
    if (!run) return run;
    if (*run) return true;
    return taskExists();
  }

  core::Result<void> Make() override {
    if (!o_.logonTask) return setRunValue();
    ComScope com;
    if (!com.Usable()) return core::Fail(comError("COM not started", com.Result()));
    Ref<taskschd::ITaskService> service;
    Ref<taskschd::ITaskFolder> root;
    if (auto opened = rootFolder(service, root); !opened) return opened;
    Ref<taskschd::IRegisteredTask> task;
    VARIANT none;
    VariantInit(&none);
    HRESULT hr = root->RegisterTask(Bstr(o_.taskName), Bstr(detail::TaskXml(o_.user, o_.program)),
                                    taskschd::kCreateOrUpdate, none, none,
                                    taskschd::kLogonInteractiveToken, none, task.put());
    if (FAILED(hr)) return core::Fail(comError("logon task not registered", hr));
    // One entry only: a Run value left from before would start a second copy.
    return deleteRunValue();
  }

  core::Result<void> Remove() override {
    auto task = taskExists();
    if (!task) return core::Fail(task.error());
    if (*task) {
      ComScope com;
      Ref<taskschd::ITaskService> service;
      Ref<taskschd::ITaskFolder> root;
      if (auto opened = rootFolder(service, root); !opened) return opened;
      HRESULT hr = root->DeleteTask(Bstr(o_.taskName), 0);
      if (FAILED(hr) && !notFound(hr)) return core::Fail(comError("logon task not deleted", hr));
    }
    return deleteRunValue();
  }

 private:
  core::Result<bool> taskExists() {
    ComScope com;
    if (!com.Usable()) return core::Fail(comError("COM not started", com.Result()));
    Ref<taskschd::ITaskService> service;
    Ref<taskschd::ITaskFolder> root;
    if (auto opened = rootFolder(service, root); !opened) return core::Fail(opened.error());
    Ref<taskschd::IRegisteredTask> task;
    HRESULT hr = root->GetTask(Bstr(o_.taskName), task.put());
    if (SUCCEEDED(hr)) return true;
    if (notFound(hr)) return false;
    return core::Fail(comError("logon task not read", hr));
  }

  core::Result<bool> runValueExists() {
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, core::Widen(o_.runValue).c_str(),
                                  RRF_RT_REG_SZ, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return core::Fail(core::WinSysError("read", "the Run key", static_cast<unsigned long>(status)));
  }

  core::Result<void> setRunValue() {
    const std::wstring line =
        L"\"" + core::Widen(o_.program) + L"\" " + core::Widen(std::string(kHiddenOption));
    LSTATUS status =
        RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, core::Widen(o_.runValue).c_str(), REG_SZ,
                        line.c_str(), static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
      return core::Fail(
          core::WinSysError("write", "the Run key", static_cast<unsigned long>(status)));
    return {};
  }

  core::Result<void> deleteRunValue() {
    LSTATUS status =
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, core::Widen(o_.runValue).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
      return core::Fail(
          core::WinSysError("delete", "the Run key", static_cast<unsigned long>(status)));
    return {};
  }

  const WindowsEntryOptions o_;
};

// The token's user as DOMAIN\name and as a SID text, and whether it is
// elevated.
struct Account {
  std::string name, sid;
  bool elevated = false;
};

core::Result<Account> thisAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return core::Fail(core::WinSysError("open", "the process token", GetLastError()));
  Account account;
  BYTE buffer[512];
  DWORD size = 0;
  TOKEN_ELEVATION elevation{};
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size))
    account.elevated = elevation.TokenIsElevated != 0;
  bool read = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!read) return core::Fail(core::WinSysError("read", "the token's user", error));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return core::Fail(core::WinSysError("look up", "the token's user", GetLastError()));
  account.name = core::Narrow(domain) + "\\" + core::Narrow(name);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    return core::Fail(core::WinSysError("write", "the user's SID", GetLastError()));
  account.sid = core::Narrow(text);
  LocalFree(text);
  return account;
}

}  // namespace

std::shared_ptr<Entry> NewWindowsEntry(WindowsEntryOptions options) {
  return std::make_shared<WindowsEntry>(std::move(options));
}

core::Result<std::shared_ptr<Entry>> ForThisProgram() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return core::Fail(core::WinSysError("read", "the program's path", GetLastError()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  auto account = thisAccount();
  if (!account) return core::Fail(account.error());
  // One task per user: tasks are the machine's, named apart by the SID.
  return NewWindowsEntry({.program = core::Narrow(self),
                          .logonTask = account->elevated,
                          .taskName = std::string(kEntryName) + " at sign-in " + account->sid,
                          .runValue = std::string(kEntryName),
                          .user = account->name});
}

}  // namespace tavrin::autostart
