#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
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
  Notes& n = notes();
  {
    std::lock_guard lock(n.mu);
    n.signals.push_back(signalOf(event));
  }
  n.arrived.notify_all();
  // Windows ends the process once this returns from a close, log-off or
  // shut-down event: give the quit sequence the time Windows allows (5 s).
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(5000);
  return TRUE;
}

}  // namespace

void InstallQuitSignals() {
  notes();
  SetConsoleCtrlHandler(noteEvent, TRUE);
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
