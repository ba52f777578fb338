/*
 * Starts the child with posix_spawn, its output and error joined in one pipe, and ends it by
 * signal. A reader thread started by the constructor moves the pipe into output_ under mu_ and
 * wakes waiters through cv_, until end of file sets eof_. Exited and Stop both reap with waitpid;
 * reaped_ records that it is done, and status_ keeps the result for Stop to decode.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/child_process.h"
#include "support/process.h"

namespace tavrin::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
  SpawnArgs spawn(argv, env);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc =
      posix_spawn(&pid_, spawn.argv[0], &actions, nullptr, spawn.argv.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or read() would never report end of file and
  // joining reader_ would hang.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
}

ChildProcess::~ChildProcess() {
  Stop();
}

void ChildProcess::readLoop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read() returns, so a silent child does not block callers of Output().
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

void ChildProcess::Kill() {
  Stop(SIGKILL);
}

bool ChildProcess::Exited(std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !reaped_ && pid_ > 0;) {
    // Tried before the deadline is checked, so a zero timeout still polls once.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > until) break;
    usleep(10 * 1000);
  }
  if (reaped_) {
    // What it wrote before it ended may still be in the pipe: Output() after
    // Exited() holds all of it (unless a process it started keeps the pipe).
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return eof_; });
  }
  return reaped_;
}

int ChildProcess::Stop(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent then.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, sig);
    for (int i = 0; i < 500; ++i) {
      pid_t done = waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        break;
      }
      usleep(10 * 1000);
    }
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  if (reader_.joinable()) reader_.join();
  // An exit with code 3 gives 3; death by SIGTERM gives -15.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return -1;
}

}  // namespace tavrin::test
