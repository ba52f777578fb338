// A program started beside the test (a stand-in peer), whose output the test
// can wait for, ended by signal when the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::test {

class ChildProcess {
 public:
  // argv[0] is the program's path; `env` entries go on top of this process's
  // environment (an empty value removes the variable).
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {});
  // Stop()s.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // True once the output (standard output and error together) holds text.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const;
  // How many times text appears in the output so far.
  std::size_t Count(std::string_view text) const;
  std::string Output() const;

  // True once the child has ended on its own, waiting up to timeout; Stop()
  // then gives its exit code without asking it to end.
  bool Exited(std::chrono::milliseconds timeout);
  // Sends sig, waits up to 5 s for the end (then kills), returns the exit
  // code, or -signal when a signal ended it. Safe to call twice. On Windows
  // any sig is Ctrl+C to the child's console, and a child that had to be
  // terminated gives -1.
  int Stop(int sig = 15);
  // Ends the child at once, giving it no chance to tidy up (SIGKILL,
  // TerminateProcess), and reaps it.
  void Kill();

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  void* process_ = nullptr;  // Windows: the process's handle
  int status_ = 0;
  bool reaped_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace tavrin::test
