// devagent: a stand-in for the DNS agent that speaks its control protocol, for
// local runs and tests. It listens on the agent's pipe path, answers "start",
// and can be told to misbehave in the ways a real agent might.
//
//   devagent [--name tavrindns-ctl] [--path PATH] [--message]
//            [--refuse TEXT | --silent | --malformed | --close | --flood]
//            [--delay MS] [--wrong-name-first] [--quiet]
//
// On Linux it listens on a Unix socket that only this user may open; on
// Windows it serves the named pipe \\.\pipe\NAME, of byte type, or of message
// type with --message (an option of the Windows build only).
//
// It prints one line per event received and per connection end (none with
// --quiet, for benchmarks: under Wine each line costs milliseconds, which the
// client's figures must not carry), and ends cleanly, printing "stopped", on
// SIGTERM or SIGINT (Linux) or on Ctrl+C, Ctrl+Break or the console's close
// (Windows). Connections reuse the threads of ended ones.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_stream.h"
#include "core/sync.h"
#include "core/thread_pool.h"
#include "ctl.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct Options {
  std::string name = "tavrindns-ctl";
  std::string path;  // overrides the path made from the name
  bool message = false;
  std::optional<std::string> refuse;
  bool silent = false;
  bool malformed = false;
  bool closeAtOnce = false;
  bool flood = false;
  bool wrongNameFirst = false;
  int delayMs = 0;
  bool quiet = false;
};

// Set once, before any connection: no lines at all.
bool quiet = false;

// Lines from any connection's thread, whole.
void say(const std::string& line) {
  if (quiet) return;
  static tavrin::core::Mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// What the agent answers to one event; empty when it says nothing.
std::vector<std::string> answer(const Options& o, const ctl::Event& event) {
  if (event.Reply || event.Name != "start" || o.silent) return {};
  std::vector<std::string> out;
  if (o.malformed) {
    // Whole in its brackets, so that the reader takes it in and must refuse it.
    out.push_back("{\"name\":\"start\",\"data\":{\"OK\":tru}}\n");
    return out;
  }
  if (o.wrongNameFirst) {
    out.push_back(ctl::Event{.Name = "status", .Data = json{{"OK", true}}, .Reply = true}.Bytes());
  }
  ctl::StartRequest req;
  std::string err;
  if (auto filled = req.FillFrom(event.Data); !filled) {
    err = filled.error().Message();
  } else if (req.DOH.empty() || req.UDP.empty()) {
    err = "empty server list";
  }
  bool ok = err.empty();
  if (o.refuse) {
    ok = false;
    err = *o.refuse;
  }
  json data = {{"OK", ok}, {"Err", err}};
  out.push_back(ctl::Event{.Name = "start", .Data = data, .Reply = true}.Bytes());
  return out;
}

// Writes a reply whose string never ends until the client stops taking it
// (closes, or resets the connection); returns the bytes sent.
std::size_t flood(devagent::Connection& conn) {
  const std::string head = R"({"name":"start","reply":true,"data":{"OK":true,"Err":")";
  const std::string chunk(64 * 1024, 'a');
  std::size_t sent = 0;
  for (bool first = true;; first = false) {
    const std::string& out = first ? head : chunk;
    if (!conn.Write(out)) break;
    sent += out.size();
  }
  return sent;
}

// One client: a task that reads and answers, and one that sends the
// answers when they are due.
class Session {
 public:
  Session(const Options& o, int number, std::unique_ptr<devagent::Connection> conn,
          tavrin::core::ThreadPool& pool)
      : o_(o), number_(number), conn_(std::move(conn)) {
    pool.Go([this] {
      sendAnswers();
      taskEnded();
    });
    pool.Go([this] {
      serve();
      taskEnded();
    });
  }
  ~Session() {
    Stop();
    std::unique_lock lock(mu_);
    tasksEnded_.wait(lock, [this] { return running_ == 0; });
  }

  // Ends the connection, without an "ended" line: the agent is stopping.
  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (conn_) conn_->Close();
    due_.notify_all();
  }

  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  void serve() {
    tavrin::core::JsonValueScanner scanner;
    while (auto bytes = conn_->Read()) {
      scanner.Append(*bytes);
      for (;;) {
        auto next = scanner.Next();
        if (!next || !next->has_value()) break;
        json value = json::parse(**next, nullptr, false);
        auto event = value.is_discarded()
                         ? tavrin::core::Result<ctl::Event>(tavrin::core::Fail("malformed json"))
                         : ctl::DecodeEvent(value);
        if (!event) {
          say(fmt::format("connection {} bad input: {}", number_, event.error().Message()));
          continue;
        }
        say(fmt::format("connection {} event {} {}", number_, event->Name, event->Data.dump()));
        if (o_.flood && event->Name == "start" && !event->Reply) {
          say(fmt::format("connection {} flood ended after {} bytes", number_, flood(*conn_)));
          break;
        }
        auto due = Clock::now() + std::chrono::milliseconds(o_.delayMs);
        std::vector<std::string> answers = answer(o_, *event);
        std::unique_lock lock(mu_);
        // Due now and nothing before it: sent from here, without waking the
        // writer (a hand-over costs as much as the rest of the answer).
        if (o_.delayMs <= 0 && pending_.empty() && !writing_ && !stopping_) {
          writing_ = true;
          lock.unlock();
          for (const std::string& bytes : answers) conn_->Write(bytes);
          lock.lock();
          writing_ = false;
          continue;
        }
        for (auto& bytes : answers) pending_.push_back({due, std::move(bytes)});
        due_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!stopping_) say(fmt::format("connection {} ended", number_));
    stopping_ = true;
    due_.notify_all();
    conn_->Close();
    done_ = true;
  }

  void sendAnswers() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (pending_.empty()) {
        due_.wait(lock);
        continue;
      }
      if (Clock::now() < pending_.front().due) {
        due_.wait_until(lock, pending_.front().due);
        continue;
      }
      std::string bytes = std::move(pending_.front().bytes);
      pending_.pop_front();
      writing_ = true;
      lock.unlock();
      conn_->Write(bytes);
      lock.lock();
      writing_ = false;
    }
  }

  void taskEnded() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) tasksEnded_.notify_all();
  }

  struct Answer {
    Clock::time_point due;
    std::string bytes;
  };

  const Options& o_;
  const int number_;
  std::unique_ptr<devagent::Connection> conn_;
  tavrin::core::Mutex mu_;
  tavrin::core::CondVar due_;
  std::deque<Answer> pending_;  // in the order they were made, each due after the last
  bool writing_ = false;        // an answer is on its way out, without mu_
  bool stopping_ = false;
  bool done_ = false;
  int running_ = 2;  // the reader and the writer
  tavrin::core::CondVar tasksEnded_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Stand-in DNS agent speaking the control protocol", "devagent"};
  app.add_option("--name", o.name, "pipe name");
  app.add_option("--path", o.path, "pipe path (instead of the name's)");
  if (devagent::kHasMessagePipes) app.add_flag("--message", o.message, "a pipe of message type");
  // Read as a plain text and counted: an empty refusal text is a case of its own.
  std::string refuseText;
  CLI::Option* refuse =
      app.add_option("--refuse", refuseText, "answer start with OK false and this text");
  app.add_flag("--silent", o.silent, "never answer");
  app.add_flag("--malformed", o.malformed, "answer with malformed JSON");
  app.add_flag("--close", o.closeAtOnce, "close each connection at once");
  app.add_flag("--flood", o.flood,
               "answer start with one endless JSON value, until the client hangs up");
  app.add_flag("--wrong-name-first", o.wrongNameFirst, "send a reply of another name first");
  app.add_option("--delay", o.delayMs, "answer after this many milliseconds");
  app.add_flag("--quiet", o.quiet, "print no lines");
  CLI11_PARSE(app, argc, argv);
  quiet = o.quiet;
  if (refuse->count() > 0) o.refuse = refuseText;
  if (o.path.empty()) o.path = ctl::PipePath(o.name);

  auto listener = devagent::Listen(o.path, o.message);
  if (!listener) {
    say("error: " + listener.error().Message());
    return 1;
  }
  // The listener outlives the request's call: the loop below ends only after
  // it, and waits for it to have returned.
  tavrin::core::Mutex stopMu;
  tavrin::core::CondVar stopCv;
  bool stopped = false;
  devagent::OnStopRequest([&, l = listener->get()] {
    l->Stop();
    std::lock_guard lock(stopMu);
    stopped = true;
    stopCv.notify_all();
  });
  say(fmt::format("listening {}", o.path));

  // Before the sessions, which wait for their tasks when they go.
  tavrin::core::ThreadPool pool;
  std::list<Session> sessions;
  int numbers = 0;
  while (auto conn = (*listener)->Accept()) {
    int number = ++numbers;
    say(fmt::format("connection {} opened", number));
    if (o.closeAtOnce) {
      conn.reset();
      say(fmt::format("connection {} closed by agent", number));
      continue;
    }
    sessions.emplace_back(o, number, std::move(conn), pool);
    // Ended ones go after the new one is served: their end waits for their
    // tasks, which the new client must not wait for.
    sessions.remove_if([](Session& s) { return s.Done(); });
  }
  sessions.clear();
  {
    std::unique_lock lock(stopMu);
    stopCv.wait(lock, [&] { return stopped; });
  }
  listener->reset();
  say("stopped");
  return 0;
}
