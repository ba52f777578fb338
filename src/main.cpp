#include <signal.h>

#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // Blocked in every thread from the first: the desktop shell takes SIGTERM
  // and SIGINT with sigwait and ends the program the way its quit entry does.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  tavrin::cmd::Execute(argc, argv);
}
