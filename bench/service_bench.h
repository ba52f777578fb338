// What the protection bench (service_bench.cpp) needs of the system it runs
// on: the stand-in agent where the control service dials it, a bare local pipe
// for the raw round trip, and the process's threads and context switches.
// service_bench_posix.cpp and service_bench_win32.cpp hold one each.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::bench {

// The stand-in agent (DEVAGENT_BINARY), serving the pipe the control service
// dials, from construction until the object goes.
class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The raw round trip's name in the table: what it travels over.
extern const char* const kRawLabel;

// Microseconds of each of `rounds` round trips of request and reply over the
// system's bare local stream (a socket pair, a named pipe), echoed by a thread.
std::vector<double> RawPingPong(int rounds, const std::string& request, const std::string& reply);

// Context switches of every thread of this process so far, or why the system
// does not give them.
std::expected<long long, std::string> ContextSwitches();

std::size_t ThreadCount();

}  // namespace tavrin::bench
