// Protection switched on and off through the runner as the application builds
// it, against the stand-in agent, and the process's idleness meanwhile:
//
//   toggle: StartService called -> the agent's reply handled and "started" sent
//   stop:   StopService called  -> "stopped" sent
//   raw:    the same request and reply bytes bounced over a bare socket pair
//   idle:   context switches per second of this process's threads, with
//           protection off and then on (free mode), over a window of seconds
//
//   tavrin_bench_service [toggles=300] [idle seconds=30]
//
// The remote document comes from memory, so nothing but the agent's socket
// is touched.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "ctl.h"
#include "log/log.h"
#include "service/link_updater_service.h"
#include "service/tavrin_service.h"
#include "service/vex_ctl_service.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
  double median;
  double p90;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

// The moments the bench waits for: the agent's reply handled (the control
// service's debug line) and the runner's events.
class Moments final : public service::AppHandle, public log::Writer {
 public:
  core::Result<void> Write(std::string_view entry) override {
    if (entry.find("vexdns started") != std::string_view::npos) mark(replied_);
    return {};
  }
  void EmitEvent(const std::string& name) override {
    if (name == "started") mark(started_);
    if (name == "stopped") mark(stopped_);
  }
  void OnShutdown(std::function<void()>) override {}

  void Reset() {
    std::lock_guard lock(mu_);
    replied_ = started_ = stopped_ = {};
  }
  // When both the reply and "started" have come.
  Clock::time_point WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock,
             [&] { return replied_ != Clock::time_point{} && started_ != Clock::time_point{}; });
    return std::max(replied_, started_);
  }
  Clock::time_point WaitStopped() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ != Clock::time_point{}; });
    return stopped_;
  }

 private:
  void mark(Clock::time_point& at) {
    auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      at = now;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point replied_, started_, stopped_;
};

// Voluntary and involuntary context switches of every thread of this process.
long long contextSwitches() {
  long long total = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  closedir(d);
  return total;
}

std::size_t threadCount() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Wake-ups per second of this process while the main thread sleeps (its own
// one wake-up at the end is taken off).
double idleWakeups(int seconds) {
  const long long before = contextSwitches();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long after = contextSwitches();
  return static_cast<double>(after - before - 1) / seconds;
}

std::vector<double> rawPingPong(int rounds) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  const ctl::StartRequest request{.DOH = {"https://d.test/dns-query"}, .UDP = {"127.0.0.2:53"}};
  const std::string out = ctl::Event{.Name = "start", .Data = request.ToJson()}.Bytes();
  const std::string reply =
      ctl::Event{.Name = "start", .Data = {{"OK", true}, {"Err", ""}}, .Reply = true}.Bytes();
  std::thread echo([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[1], buf, sizeof buf);
      if (n <= 0 || write(fds[1], reply.data(), reply.size()) < 0) break;
    }
  });
  std::vector<double> samples;
  char buf[4096];
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (write(fds[0], out.data(), out.size()) < 0 || read(fds[0], buf, sizeof buf) <= 0) break;
    samples.push_back(micros(Clock::now() - t0));
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int toggles = argc > 1 ? std::stoi(argv[1]) : 300;
  const int idleSeconds = argc > 2 ? std::stoi(argv[2]) : 30;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavrin-bench-" + std::to_string(getpid()));
  BenchAgent agent(dir);

  auto moments = std::make_shared<Moments>();
  log::StandardLogger().SetOutputs({moments});
  log::StandardLogger().SetLevel(log::Level::DEBUG_LEVEL);

  config::RemoteConfigType doc;
  doc.FreeDns = {"https://free-doh.tavrin.test/dns-query"};
  doc.FreeDnsBackup = {"127.0.0.2:53"};
  service::RemoteConfigSource remote =
      [&doc](const core::Context&) -> core::Result<const config::RemoteConfigType*> {
    return &doc;
  };
  auto runner = *service::NewTavrinService(config::GetStaticConfig());
  runner->WithService(service::NewLinkUpdater).WithService(service::VexCtlServiceFactory(remote));

  std::vector<double> toggle, stop;
  std::future<core::Result<void>> run;
  auto startOnce = [&] {
    moments->Reset();
    const auto t0 = Clock::now();
    run = std::async(std::launch::async, [&] {
      return runner->StartService(core::Context(), service::ServiceStartReq{}, moments);
    });
    return micros(moments->WaitStarted() - t0);
  };
  auto stopOnce = [&] {
    const auto t0 = Clock::now();
    runner->StopService(core::Context());
    const double us = micros(moments->WaitStopped() - t0);
    run.get();
    return us;
  };
  startOnce();  // the first run makes what lives for the whole process
  stopOnce();
  for (int i = 0; i < toggles; ++i) {
    toggle.push_back(startOnce());
    stop.push_back(stopOnce());
  }
  const auto raw = figures(rawPingPong(std::max(toggles, 1000)));
  const auto t = figures(toggle);
  const auto s = figures(stop);

  std::printf("%-44s %10s %10s\n", "", "median us", "p90 us");
  std::printf("%-44s %10.1f %10.1f\n", "toggle: Start -> reply handled and \"started\"", t.median,
              t.p90);
  std::printf("%-44s %10.1f %10.1f\n", "stop: Stop -> \"stopped\"", s.median, s.p90);
  std::printf("%-44s %10.1f %10.1f\n", "raw socket JSON ping-pong", raw.median, raw.p90);
  std::printf("toggle / raw ping-pong: %.1fx   (goals: toggle and stop medians under 1000 us)\n",
              t.median / raw.median);

  if (idleSeconds > 0) {
    const double off = idleWakeups(idleSeconds);
    const std::size_t threadsOff = threadCount();
    moments->Reset();
    run = std::async(std::launch::async, [&] {
      return runner->StartService(core::Context(), service::ServiceStartReq{}, moments);
    });
    moments->WaitStarted();
    std::this_thread::sleep_for(200ms);
    const double on = idleWakeups(idleSeconds);
    const std::size_t threadsOn = threadCount();
    stopOnce();
    std::printf(
        "idle wake-ups per second over %d s: protection off %.2f (%zu threads), on %.2f "
        "(%zu threads)   (goal 0)\n",
        idleSeconds, off, threadsOff, on, threadsOn);
  }
}
