#include "client/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tavrin::client {

namespace {

int notes[2] = {-1, -1};

void noteSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // Non-blocking: a flood of signals drops the extra notes, never hangs here.
  (void)!::write(notes[1], &byte, 1);
  errno = saved;
}

}  // namespace

void InstallQuitSignals() {
  if (::pipe2(notes, O_CLOEXEC) != 0) return;  // the signals keep their default action
  ::fcntl(notes[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void WatchQuitSignals(std::function<void(int)> quit) {
  if (notes[0] < 0) return;
  std::thread([quit = std::move(quit)] {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(notes[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) quit(byte);
  }).detach();
}

}  // namespace tavrin::client
