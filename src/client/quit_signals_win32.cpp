#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "client/quit_signals.h"

namespace tavrin::client {

namespace {

// Ctrl+Break has no number of its own outside the C library's Windows header.
constexpr int kSignalBreak = 21;

struct Notes {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<int> signals;
};

Notes& notes() {
  static Notes* n = new Notes();  // the system's handler thread may run during exit
  return *n;
}

void note(int sig) {
  Notes& n = notes();
  {
    std::lock_guard lock(n.mu);
    n.signals.push_back(sig);
  }
  n.arrived.notify_all();
}

int signalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return kSignalBreak;
    default:  // the console closed, the user logged off, the system shuts down
      return SIGTERM;
  }
}

BOOL WINAPI noteEvent(DWORD event) {
  note(signalOf(event));
  // Windows ends the process once this returns from a close, log-off or
  // shut-down event: give the quit sequence the time Windows allows (5 s).
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(5000);
  return TRUE;
}

// Who may set the quit request: this user, the administrators (an installer
// elevated with another account's credentials) and the system; no one gets
// more than setting it and waiting on it.
std::wstring quitRequestSddl() {
  constexpr const wchar_t* kSetAndWait = L"0x100002";  // EVENT_MODIFY_STATE | SYNCHRONIZE
  std::wstring sddl =
      std::wstring(L"D:(A;;") + kSetAndWait + L";;;SY)(A;;" + kSetAndWait + L";;;BA)";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sddl;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  wchar_t* sid = nullptr;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    sddl += std::wstring(L"(A;;") + kSetAndWait + L";;;" + sid + L")";
    LocalFree(sid);
  }
  CloseHandle(token);
  return sddl;
}

// The quit request of this session (see kQuitRequestName): every running
// copy holds the event until it ends, so an installer that set it knows all
// have gone once the name no longer opens.
void listenForQuitRequest() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(quitRequestSddl().c_str(), SDDL_REVISION_1,
                                                       &descriptor, nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Manual reset: one request reaches every copy of the program.
  HANDLE event = CreateEventExW(descriptor != nullptr ? &attributes : nullptr, kQuitRequestName,
                                CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE);
  if (descriptor != nullptr) LocalFree(descriptor);
  if (event == nullptr) return;  // the program still quits from its tray
  std::thread([event] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) note(SIGTERM);
  }).detach();
}

}  // namespace

void InstallQuitSignals() {
  notes();
  SetConsoleCtrlHandler(noteEvent, TRUE);
  listenForQuitRequest();
}

void WatchQuitSignals(std::function<void(int)> quit) {
  std::thread([quit = std::move(quit)] {
    Notes& n = notes();
    int sig;
    {
      std::unique_lock lock(n.mu);
      n.arrived.wait(lock, [&] { return !n.signals.empty(); });
      sig = n.signals.front();
    }
    quit(sig);
  }).detach();
}

}  // namespace tavrin::client
