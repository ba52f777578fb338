#include "cmd/cmd.h"

int main(int argc, char** argv) {
  tavrin::cmd::Execute(argc, argv);
}
