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

// The strings and pointer arrays that posix_spawn takes, kept alive together.
struct SpawnArgs {
  // `env` entries go on top of this process's environment; an empty value
  // removes the variable.
  SpawnArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// argv[0] is the program's path. `env` entries are set on top of the current
// environment; an empty value removes the variable.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

}  // namespace tavrin::test
