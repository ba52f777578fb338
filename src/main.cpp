#include "client/quit_signals.h"
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  tavrin::client::InstallQuitSignals();
  tavrin::cmd::Execute(argc, argv);
}
