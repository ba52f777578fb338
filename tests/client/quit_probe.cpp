// A program that quits the way tavrin does when asked to by the system: it
// prints "ready" once the handlers are in, then "quit <signal>" from the quit
// task, and ends with 0. With --watch-late the quit task starts a second
// after "ready".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/quit_signals.h"

int main(int argc, char** argv) {
  tavrin::client::InstallQuitSignals();
  std::puts("ready");
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "--watch-late") == 0)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  std::mutex mu;
  std::condition_variable done;
  int quitWith = 0;
  tavrin::client::WatchQuitSignals([&](int sig) {
    std::lock_guard lock(mu);
    quitWith = sig;
    done.notify_all();
  });
  std::unique_lock lock(mu);
  if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return quitWith != 0; })) return 3;
  std::printf("quit %d\n", quitWith);
  std::fflush(stdout);
  return 0;
}
