// What the transport's tests need of each platform beyond the agent's end:
// the ways a dial fails there, a pipe with no free instance, a way to see that
// an operation is pending, and a look at the connection's native handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctl/agent_end.h"
#include "pipe/pipe.h"

namespace ctl::test {

// A path that nothing this platform can dial lies behind, and the open error
// the dial must give at once.
struct OpenFailure {
  std::string what;
  std::string path;
  std::string want;
};

// The cases of this platform, with whatever they need (files, sockets) kept
// in place while this lives.
class OpenFailures {
 public:
  explicit OpenFailures(const PipeDir& dir);
  ~OpenFailures();
  OpenFailures(const OpenFailures&) = delete;
  OpenFailures& operator=(const OpenFailures&) = delete;

  std::vector<OpenFailure> cases;

  struct Fixture;

 private:
  std::unique_ptr<Fixture> fixture_;
};

// A pipe whose every instance is taken: a dial meets "all instances busy".
class BusyPipe {
 public:
  explicit BusyPipe(std::string path);
  ~BusyPipe();
  BusyPipe(const BusyPipe&) = delete;
  BusyPipe& operator=(const BusyPipe&) = delete;

  const std::string& Path() const { return path_; }
  // Whether a client trying now would be told the pipe is busy.
  bool Busy();
  // Makes room for one client, and returns the end of the next one that comes
  // (a dial that was retrying); an invalid end when none comes.
  AgentEnd Free();

  struct Impl;

 private:
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// The thread an operation runs on, so that the test can wait until the
// operation is pending before it acts.
class Pending {
 public:
  // On the operation's thread, before it starts the operation.
  void Mark();
  // Returns once the operation is very likely pending. Either way the test's
  // result must not depend on it: an operation not yet pending meets the
  // deadline or the close first and ends the same.
  void Wait() const;

 private:
  std::atomic<std::int64_t> thread_{0};
};

// Bytes that have reached the client and that no read has taken.
std::size_t Unread(const winio::Conn& conn);

// Checks that the connection's native handle is the platform's kind of object.
void ExpectOpenHandle(const winio::Conn& conn);
// Whether Fd() is 0 once the connection is closed.
extern const bool kHandleClearedOnClose;

// A write larger than the buffers: on a socket it moves what fits and reports
// that count when its deadline stops it; on a Windows pipe it waits whole and
// its cancel takes all of it back.
extern const bool kWritesMoveInPart;

}  // namespace ctl::test
