// Runs a program to completion and collects what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// argv[0] is the program's path. `env` entries are set on top of the current
// environment; an empty value removes the variable.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

}  // namespace tavrin::test
