// The stand-in agent (DEVAGENT_BINARY) for a benchmark: listening in a private
// runtime folder, which this process's XDG_RUNTIME_DIR then names, until the
// object goes; the folder goes with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

class BenchAgent {
 public:
  explicit BenchAgent(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    std::string bin = DEVAGENT_BINARY;
    // Quiet: the lines it would print are no part of what a bench measures.
    std::string quiet = "--quiet";
    char* argv[] = {bin.data(), quiet.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once its socket exists.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "tavrindns-ctl"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~BenchAgent() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};
