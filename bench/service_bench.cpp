// Protection switched on and off through the runner as the application builds
// it, against the stand-in agent, and the process's idleness meanwhile:
//
//   toggle: StartService called -> the agent's reply handled and "started" sent
//   stop:   StopService called  -> "stopped" sent
//   raw:    the same request and reply bytes bounced over a bare socket pair
//           (a named pipe on Windows)
//   idle:   context switches per second of this process's threads, with
//           protection off and then on (free mode), over a window of seconds
//
//   tavrin_bench_service [toggles=300] [idle seconds=30]
//
// The remote document comes from memory, so nothing but the agent's socket
// (pipe) is touched. StartService is called on a thread of a pool, as the
// desktop framework calls the page's Start, and the runner is wired as the
// application wires it. What differs per system is in service_bench.h.
#include "service_bench.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_pool.h"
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
  bool SessionEnding() const override { return false; }
  void Quit() override {}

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

// Wake-ups per second of this process while the main thread sleeps (its own
// one wake-up at the end is taken off), or why the system cannot tell.
std::expected<double, std::string> idleWakeups(int seconds) {
  const auto before = bench::ContextSwitches();
  if (!before) return std::unexpected(before.error());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench::ContextSwitches();
  if (!after) return std::unexpected(after.error());
  return static_cast<double>(*after - *before - 1) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int toggles = argc > 1 ? std::stoi(argv[1]) : 300;
  const int idleSeconds = argc > 2 ? std::stoi(argv[2]) : 30;
  bench::Agent agent;

  auto moments = std::make_shared<Moments>();
  log::Logger logger;
  logger.SetOutputs({moments});
  logger.SetLevel(log::Level::DEBUG_LEVEL);

  config::RemoteConfigType doc;
  doc.FreeDns = {"https://free-doh.tavrin.test/dns-query"};
  doc.FreeDnsBackup = {"127.0.0.2:53"};
  service::RemoteConfigSource remote =
      [&doc](const core::Context&) -> core::Result<const config::RemoteConfigType*> {
    return &doc;
  };
  const http::Options http{.Resolvers = http::ParseResolvers(config::BuildResolvers()),
                           .CaBundle = config::BuildCaBundle(),
                           .Logger = &logger};
  auto runner = *service::NewTavrinService(config::GetStaticConfig(), logger);
  runner->WithService(service::NewLinkUpdater(remote, service::StringHttpGet(http), logger))
      .WithService(service::NewVexCtlService(remote, logger, &runner->Pool()));

  std::vector<double> toggle, stop;
  // The page's calls: Start stays in its call for the whole run.
  core::ThreadPool calls;
  std::mutex runMu;
  std::condition_variable runEnded;
  bool running = false;
  auto launch = [&] {
    {
      std::lock_guard lock(runMu);
      running = true;
    }
    calls.Go([&] {
      (void)runner->StartService(core::Context(), service::ServiceStartReq{}, moments);
      std::lock_guard lock(runMu);
      running = false;
      runEnded.notify_all();
    });
  };
  auto waitRunEnded = [&] {
    std::unique_lock lock(runMu);
    runEnded.wait(lock, [&] { return !running; });
  };
  auto startOnce = [&] {
    moments->Reset();
    const auto t0 = Clock::now();
    launch();
    return micros(moments->WaitStarted() - t0);
  };
  auto stopOnce = [&] {
    const auto t0 = Clock::now();
    runner->StopService(core::Context());
    const double us = micros(moments->WaitStopped() - t0);
    waitRunEnded();
    return us;
  };
  startOnce();  // the first run makes what lives for the whole process
  stopOnce();
  for (int i = 0; i < toggles; ++i) {
    toggle.push_back(startOnce());
    stop.push_back(stopOnce());
  }
  const ctl::StartRequest request{.DOH = {"https://d.test/dns-query"}, .UDP = {"127.0.0.2:53"}};
  const auto raw = figures(bench::RawPingPong(
      std::max(toggles, 1000), ctl::Event{.Name = "start", .Data = request.ToJson()}.Bytes(),
      ctl::Event{.Name = "start", .Data = {{"OK", true}, {"Err", ""}}, .Reply = true}.Bytes()));
  const auto t = figures(toggle);
  const auto s = figures(stop);

  std::printf("%-44s %10s %10s\n", "", "median us", "p90 us");
  std::printf("%-44s %10.1f %10.1f\n", "toggle: Start -> reply handled and \"started\"", t.median,
              t.p90);
  std::printf("%-44s %10.1f %10.1f\n", "stop: Stop -> \"stopped\"", s.median, s.p90);
  std::printf("%-44s %10.1f %10.1f\n", bench::kRawLabel, raw.median, raw.p90);
  std::printf("toggle / raw ping-pong: %.1fx   (goals: toggle and stop medians under 1000 us)\n",
              t.median / raw.median);

  if (idleSeconds > 0) {
    const auto off = idleWakeups(idleSeconds);
    const std::size_t threadsOff = bench::ThreadCount();
    moments->Reset();
    launch();
    moments->WaitStarted();
    std::this_thread::sleep_for(200ms);
    const auto on = idleWakeups(idleSeconds);
    const std::size_t threadsOn = bench::ThreadCount();
    stopOnce();
    if (off && on) {
      std::printf(
          "idle wake-ups per second over %d s: protection off %.2f (%zu threads), on %.2f "
          "(%zu threads)   (goal 0)\n",
          idleSeconds, *off, threadsOff, *on, threadsOn);
    } else {
      std::printf("idle wake-ups per second: %s; threads: protection off %zu, on %zu\n",
                  (off ? on : off).error().c_str(), threadsOff, threadsOn);
    }
  }
}
