// ChildProcess on Windows. The child gets a console of its own (hidden), so
// that it can be asked to end the way a user would, with Ctrl+C; its output
// comes through a pipe.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/win32_text.h"
#include "support/child_process.h"

namespace tavrin::test {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Before the closing quote too.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring upper(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towupper(c); });
  return s;
}

// This process's environment with env on top, as a block for CreateProcessW:
// names compare without case, and the block is sorted.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring> vars;  // by upper-cased name: name=value
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring entry = p;
    // Names such as "=C:" (a drive's current folder) begin with '='.
    std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[upper(entry.substr(0, eq))] = entry;
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : env) {
    std::wstring wideName = core::Widen(name);
    if (value.empty()) {
      vars.erase(upper(wideName));
    } else {
      vars[upper(wideName)] = wideName + L"=" + core::Widen(value);
    }
  }
  std::wstring out;
  for (const auto& [key, entry] : vars) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Ctrl+C sent to a child reaches this process too, attached to the child's
// console at that moment: it must not end the tests.
BOOL WINAPI letCtrlCPass(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Sends Ctrl+C to the console of process pid. A process can only do so on a
// console it is attached to, and is attached to one at most: one at a time.
bool sendCtrlC(DWORD pid) {
  static std::mutex mu;
  static const bool swallowing = SetConsoleCtrlHandler(letCtrlCPass, TRUE);
  std::lock_guard lock(mu);
  if (!swallowing) return false;
  FreeConsole();
  if (!AttachConsole(pid)) return false;
  // Ctrl+Break would be the closer match of SIGTERM, but Wine cannot generate
  // it (ERROR_INVALID_HANDLE); Ctrl+C it can.
  bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  FreeConsole();
  return sent;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, core::Widen(arg));
  }
  std::wstring block = environmentBlock(env);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  // Only these handles go to the child, whatever else is inheritable now.
  HANDLE handles[] = {writeEnd, nul};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributes(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     block.data(), nullptr, &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(list);
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    throw std::runtime_error("start " + argv[0] + ": " + core::WinReason(err));
  }
  // A test that dies (a timeout, a crash) takes its children with it, so that
  // a stand-in left behind cannot hold a fixed pipe name from the next test.
  static HANDLE children = [] {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr)
      SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
  }();
  if (children != nullptr) AssignProcessToJobObject(children, pi.hProcess);
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);

  // Until the child, and whatever it passed the pipe on to, has closed it.
  // Lines end in "\n" as on Linux: the C library's text mode writes "\r\n".
  reader_ = std::thread([this, readEnd] {
    char buf[4096];
    bool carriageReturn = false;  // the last chunk ended in '\r'
    for (;;) {
      DWORD n = 0;
      BOOL ok = ReadFile(readEnd, buf, sizeof buf, &n, nullptr);
      std::lock_guard lock(mu_);
      if (!ok || n == 0) {
        if (carriageReturn) output_ += '\r';
        eof_ = true;
        cv_.notify_all();
        break;
      }
      for (DWORD i = 0; i < n; ++i) {
        if (carriageReturn && buf[i] != '\n') output_ += '\r';
        carriageReturn = buf[i] == '\r';
        if (!carriageReturn) output_ += buf[i];
      }
      cv_.notify_all();
    }
    CloseHandle(readEnd);
  });
}

ChildProcess::~ChildProcess() {
  Stop();
}

void ChildProcess::Kill() {
  if (!reaped_ && process_ != nullptr) {
    HANDLE process = static_cast<HANDLE>(process_);
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    process_ = nullptr;
    status_ = -1;
    reaped_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

bool ChildProcess::Exited(std::chrono::milliseconds timeout) {
  if (reaped_ || process_ == nullptr) return reaped_;
  return WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeout.count())) ==
         WAIT_OBJECT_0;
}

// Any sig is Ctrl+C here; a child that has not ended 5 s later is terminated,
// and -1 returned.
int ChildProcess::Stop(int sig) {
  (void)sig;
  if (!reaped_ && process_ != nullptr) {
    HANDLE process = static_cast<HANDLE>(process_);
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
      sendCtrlC(static_cast<DWORD>(pid_));
    }
    if (WaitForSingleObject(process, 5000) != WAIT_OBJECT_0) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      status_ = -1;
    } else {
      DWORD code = 0;
      GetExitCodeProcess(process, &code);
      status_ = static_cast<int>(code);
    }
    CloseHandle(process);
    process_ = nullptr;
    reaped_ = true;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

}  // namespace tavrin::test
