// Stand-ins for the runner's tests: a log output that can be waited on and
// also records the page's events, a recording application handle, and
// sub-services that follow a script.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "localstorage/local_storage.h"
#include "log/log.h"
#include "service/app_handle.h"
#include "service/front_service.h"
#include "service/tavrin_service.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace tavrin::service::test {

// Log lines and events in the one order they happened in.
class Timeline final : public log::Writer {
 public:
  core::Result<void> Write(std::string_view entry) override {
    add(std::string(entry));
    return {};
  }
  void Event(const std::string& name) { add("event " + name + "\n"); }
  // A mark of the test's own, such as the moment a call returned.
  void Note(const std::string& what) { add("note " + what + "\n"); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Blocks until a line contains every one of `texts`.
  void WaitFor(const std::vector<std::string>& texts) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return hasAll(l, texts); });
    });
  }
  std::vector<std::string> Matching(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (hasAll(l, texts)) out.push_back(l);
    return out;
  }

 private:
  static bool hasAll(const std::string& line, const std::vector<std::string>& texts) {
    return std::all_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return line.find(t) != std::string::npos; });
  }
  void add(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The value of `key` in a log line, unquoted; empty when absent.
inline std::string FieldOf(const std::string& line, const std::string& key) {
  std::size_t at = line.rfind(key + "=", 0) == 0 ? 0 : line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  std::size_t i = line.find('=', at) + 1;
  std::string value;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    return value;
  }
  while (i < line.size() && line[i] != ' ' && line[i] != '\n') value += line[i++];
  return value;
}

// The runner's own lines (not its tasks'), the events and the notes, as
// "<level> <at> <msg>", "event <name>" and "note <what>".
inline std::vector<std::string> RunnerStory(const Timeline& timeline) {
  std::vector<std::string> story;
  for (const auto& line : timeline.Lines()) {
    if (line.rfind("event ", 0) == 0 || line.rfind("note ", 0) == 0) {
      story.push_back(line.substr(0, line.size() - 1));
      continue;
    }
    if (FieldOf(line, "module") != "service" || !FieldOf(line, "service").empty()) continue;
    story.push_back(FieldOf(line, "level") + " " + FieldOf(line, "at") + " " +
                    FieldOf(line, "msg"));
  }
  return story;
}

// What the services are made with in a test, as the application object makes
// it for the program: a logger (each test points it where it likes), a
// telemetry whose hub has no client until a test binds one, and a store in a
// home of its own. Made before, and so ended after, what uses it.
struct World {
  log::Logger logger;
  telemetry::Telemetry telemetry{logger};
  tavrin::test::TempDir home;
  localstorage::Store store{home.Path()};

  std::shared_ptr<TavrinService> Runner(config::StaticConfigType cfg = {}) {
    return *NewTavrinService(std::move(cfg), logger);
  }
  std::shared_ptr<FrontService> Front(std::shared_ptr<TavrinService> runner,
                                      RemoteConfigSource remote) {
    return NewFrontService(std::move(runner), std::move(remote), store, telemetry, logger);
  }
};

// A remote configuration that is this record from the start.
inline RemoteConfigSource FixedRemote(config::RemoteConfigType doc = {}) {
  auto shared = std::make_shared<const config::RemoteConfigType>(std::move(doc));
  return [shared](const core::Context&) -> core::Result<const config::RemoteConfigType*> {
    return shared.get();
  };
}

// Keeps the events it is sent, and writes them into the timeline too.
class RecordingApp final : public AppHandle {
 public:
  explicit RecordingApp(std::shared_ptr<Timeline> timeline = nullptr)
      : timeline_(std::move(timeline)) {}
  void EmitEvent(const std::string& name) override {
    if (timeline_) timeline_->Event(name);
    {
      std::lock_guard lock(mu_);
      events_.push_back(name);
    }
    changed_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void OnShutdown(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    shutdownTasks_.push_back(std::move(task));
  }
  bool SessionEnding() const override { return sessionEnding_; }
  // Noted: the application's end is the shell's to carry out.
  void Quit() override {
    if (timeline_) timeline_->Note("application quit");
    std::lock_guard lock(mu_);
    ++quits_;
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  // Runs the registered shutdown tasks, as the application does when it ends
  // (at the end of the user's session when told so).
  void ShutDown(bool sessionEnding = false) {
    sessionEnding_ = sessionEnding;
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(shutdownTasks_);
    }
    for (auto& t : tasks) t();
  }
  std::size_t ShutdownTasks() const {
    std::lock_guard lock(mu_);
    return shutdownTasks_.size();
  }
  void WaitFor(const std::string& name) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock,
                  [&] { return std::find(events_.begin(), events_.end(), name) != events_.end(); });
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  std::atomic<bool> sessionEnding_{false};
  int quits_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::function<void()>> shutdownTasks_;
};

[[gnu::noinline]] inline void explodeInSubService() {
  throw std::runtime_error("sub-service exploded");
}

// A sub-service that does what its script says when started.
class FakeService final : public IService {
 public:
  enum class Act {
    WaitForStop,    // returns without error once its context ends
    ReturnAtOnce,   // returns without error at once
    FailAtOnce,     // returns `failure` at once
    Crash,          // throws
    HoldAfterStop,  // once its context ends, waits for Release() before returning
  };

  FakeService(std::string name, Act act, core::Error failure = core::NewError("sub-service failed"))
      : name_(std::move(name)), act_(act), failure_(std::move(failure)) {}

  std::string Name() const override { return name_; }

  core::Result<void> Start(const core::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      ++starts_;
      ctx_ = ctx;
    }
    changed_.notify_all();
    switch (act_) {
      case Act::WaitForStop:
        ctx.Wait();
        break;
      case Act::ReturnAtOnce:
        break;
      case Act::FailAtOnce:
        markEnded();
        return core::Fail(failure_);
      case Act::Crash:
        markEnded();
        explodeInSubService();
        break;
      case Act::HoldAfterStop: {
        ctx.Wait();
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return released_; });
        break;
      }
    }
    markEnded();
    return {};
  }

  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  void WaitStarted() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return starts_ > 0; });
  }
  void WaitEnded() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return ended_; });
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // The context it was started with; Background before that.
  core::Context Ctx() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void markEnded() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  std::string name_;
  Act act_;
  core::Error failure_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int starts_ = 0;
  bool ended_ = false;
  bool released_ = false;
  core::Context ctx_;
};

}  // namespace tavrin::service::test
