// The protection bench on Linux: the stand-in agent on a Unix socket in a
// private runtime folder, a socket pair, and /proc.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_agent.h"
#include "service_bench.h"

namespace tavrin::bench {

// Making an Impl starts the agent, and destroying it stops the agent and removes its folder, both
// through BenchAgent.
struct Agent::Impl {
  BenchAgent agent{std::filesystem::temp_directory_path() /
                   ("tavrin-bench-" + std::to_string(getpid()))};
};

Agent::Agent() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, where Impl is incomplete and unique_ptr could not delete
// it.
Agent::~Agent() = default;

const char* const kRawLabel = "raw socket JSON ping-pong";

std::vector<double> RawPingPong(int rounds, const std::string& request, const std::string& reply) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[1], buf, sizeof buf);
      // A read of 0 means the other end was shut down, which is how the loop normally ends.
      if (n <= 0 || write(fds[1], reply.data(), reply.size()) < 0) break;
    }
  });
  std::vector<double> samples;
  char buf[4096];
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // A failed round ends the run, so there may be fewer samples than rounds.
    if (write(fds[0], request.data(), request.size()) < 0 || read(fds[0], buf, sizeof buf) <= 0)
      break;
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Must come before the join: it wakes the echo thread from its blocking read. The descriptors
  // are closed only after the join, as the thread still uses fds[1] until then.
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  return samples;
}

// Voluntary and involuntary ones.
std::expected<long long, std::string> ContextSwitches() {
  long long total = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // If a thread has ended since it was listed, the file doesn't open and the thread adds
    // nothing.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      // Both prefixes are tested at position 0, so neither matches the other's line. stoll skips
      // the blank space after the colon.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  closedir(d);
  return total;
}

std::size_t ThreadCount() {
  // Each entry that doesn't start with a dot is one thread, and the comparison adds 1 for it.
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace tavrin::bench
