// What the control client adds to a request: one "start" round trip through
// the client, the pipe transport and the stand-in agent, against the same
// bytes bounced over a bare Unix socket in this process. Prints the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "bench_agent.h"
#include "ctl.h"

namespace {

using namespace tavrin;

const ctl::StartRequest kRequest{.DOH = {"https://d.test/dns-query", "https://e.test/dns-query"},
                                 .UDP = {"127.0.0.2:53", "127.0.0.3:53"}};

void BM_SendStartThroughAgent(benchmark::State& state) {
  static BenchAgent agent(std::filesystem::temp_directory_path() /
                          ("tavrin-bench-" + std::to_string(getpid())));
  auto client = ctl::Dial("tavrindns-ctl");
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  ctl::Event event{.Name = "start", .Data = kRequest.ToJson(), .Reply = false};
  core::Context ctx;
  for (auto _ : state) {
    auto reply = (*client)->Send(ctx, event);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SendStartThroughAgent)->UseRealTime();

// The floor: the same request and reply bytes over a bare socket pair, one
// blocking write and read each way.
void BM_RawSocketPingPong(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  const std::string request = ctl::Event{.Name = "start", .Data = kRequest.ToJson()}.Bytes();
  const std::string reply =
      ctl::Event{.Name = "start", .Data = {{"OK", true}, {"Err", ""}}, .Reply = true}.Bytes();
  std::thread echo([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      if (write(fds[1], reply.data(), reply.size()) < 0) break;
    }
  });
  char buf[4096];
  for (auto _ : state) {
    if (write(fds[0], request.data(), request.size()) < 0) break;
    benchmark::DoNotOptimize(read(fds[0], buf, sizeof buf));
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

// Prints the usual table, then how many bare round trips one request costs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto client = times_.find("BM_SendStartThroughAgent/real_time");
    auto raw = times_.find("BM_RawSocketPingPong/real_time");
    if (client != times_.end() && raw != times_.end() && raw->second > 0) {
      std::printf("send round trip / raw ping-pong: %.2fx\n", client->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
