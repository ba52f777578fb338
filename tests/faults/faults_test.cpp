// Bad peers and hard use: an agent that dies, hangs, floods or closes; a
// configuration server that fails in every way; a store writer killed over
// and over; the page's calls from many threads at once; and the update link,
// a credential, kept out of every log file and telemetry envelope. After each
// scenario the process holds no more descriptors or threads than before it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "config/config.h"
#include "config/remote_config.h"
#include "dir/dir.h"
#include "http/http.h"
#include "localstorage/killed_writer.h"
#include "log/log.h"
#include "service/agent_runs.h"
#include "service/fakes.h"
#include "service/front_service.h"
#include "service/link_updater_service.h"
#include "service/tavrin_service.h"
#include "service/vex_ctl_service.h"
#include "support/child_process.h"
#include "support/dev_service.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;
using test::RecordingApp;
using test::Timeline;
using Events = std::vector<std::string>;
using json = nlohmann::json;

// Sanitizers keep shadow memory for every byte the program touches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryFactor = 8;
#else
constexpr long kMemoryFactor = 1;
#endif

// A figure from /proc/self/status, in kB.
long statusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Threads that wait in the runner's pool for the next run's tasks are kept
// on purpose (at most a few): they are not counted as left behind.
struct Counts {
  explicit Counts(const core::ThreadPool& pool) : threads(tavrin::test::Threads() - pool.Idle()) {}
  std::size_t fds = tavrin::test::OpenDescriptors();
  std::size_t threads;
  bool operator==(const Counts&) const = default;
};

// The counts once the tasks of what came before have finished: the same
// twice, a moment apart.
Counts SettledCounts(const core::ThreadPool& pool) {
  Counts last(pool);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    Counts now(pool);
    if (now == last) break;
    last = now;
  }
  return last;
}

// Tasks that end a run finish a moment after its result is handed over.
void ExpectCountsReturnTo(const core::ThreadPool& pool, const Counts& before) {
  Counts now(pool);
  for (int i = 0; i < 100 && !(now == before); ++i) {
    std::this_thread::sleep_for(50ms);
    now = Counts(pool);
  }
  EXPECT_EQ(now.fds, before.fds) << "descriptors";
  EXPECT_EQ(now.threads, before.threads) << "threads";
}

// The runner as the application builds it, the stand-in service and an agent.
struct AgentFaults : test::AgentRuns {
  AgentFaults() {
    // The store and the log file go to a private home.
    std::filesystem::create_directories(Home() + "/.config");
    setenv("HOME", Home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Home() + "/.config").c_str(), 1);
  }
  // One for the whole process: the store fixes its path at first use.
  static std::string Home() {
    static tavrin::test::TempDir home;
    return home.Path();
  }

  // Blocks until the n-th line holding every one of texts.
  void WaitForNth(const std::vector<std::string>& texts, std::size_t n) const {
    for (int i = 0; i < 2000 && timeline->Matching(texts).size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(timeline->Matching(texts).size(), n) << texts[0];
  }
  // A stop is the normal end of a run: it ends with the cancellation.
  void ExpectStopped(Run& run) {
    auto r = Outcome(run);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::Canceled())) << r.error().Message();
    EXPECT_EQ(run.app->Events(), (Events{"started", "stopped"}));
  }
  // One whole run against a well-behaved agent: what lives for the whole
  // process (the remote configuration, timers) is then in place.
  void WarmUp() {
    auto run = Start();
    WaitForNth({"vexdns started"}, 1);
    Stop();
    ExpectStopped(run);
  }
};

TEST_F(AgentFaults, AnAgentKilledDuringARunEndsIt) {
  StartAgent();
  WarmUp();
  const Counts before = SettledCounts(runner->Pool());
  auto run = Start();
  WaitForNth({"vexdns started"}, 2);
  agent->Stop(SIGKILL);
  auto r = Outcome(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vexdns control connection lost");
  EXPECT_EQ(run.app->Events(), (Events{"started", "stopped", "error"}));
  StartAgent();  // the same descriptors and threads as the one killed
  ExpectCountsReturnTo(runner->Pool(), before);
}

TEST_F(AgentFaults, AnAgentRestartedBetweenRunsServesTheNextOne) {
  StartAgent();
  WarmUp();
  agent->Stop(SIGKILL);
  StartAgent();
  const Counts before = SettledCounts(runner->Pool());
  auto run = Start();
  WaitForNth({"vexdns started"}, 2);
  EXPECT_TRUE(agent->WaitForOutput("connection 1 event start", 10s)) << agent->Output();
  Stop();
  ExpectStopped(run);
  ExpectCountsReturnTo(runner->Pool(), before);
}

TEST_F(AgentFaults, AStopEndsARunWhoseAgentNeverAnswers) {
  StartAgent();
  WarmUp();
  agent->Stop();
  StartAgent({"--silent"});
  const Counts before = SettledCounts(runner->Pool());
  auto run = Start();
  ASSERT_TRUE(agent->WaitForOutput("connection 1 event start", 10s)) << agent->Output();
  const auto stopAt = std::chrono::steady_clock::now();
  Stop();
  // A bound that only a hang misses; bench/ measures how quick it is.
  ASSERT_EQ(run.result.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - stopAt;
  EXPECT_TRUE(core::Is(run.result.get().error(), core::Canceled()));
  EXPECT_EQ(run.app->Events(), (Events{"started", "stopped"}));
  RecordProperty(
      "stop_to_end_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_TRUE(agent->WaitForOutput("connection 1 ended", 10s));
  ExpectCountsReturnTo(runner->Pool(), before);
}

// Each misbehaviour ends the run with the send's failure, closes the
// connection and leaves nothing behind.
TEST_F(AgentFaults, AMisbehavingAgentEndsTheRunAndIsHungUpOn) {
  StartAgent();
  WarmUp();
  agent->Stop();
  struct Case {
    const char* option;
    const char* agentSays;  // in the agent's output once it is done with us
  } cases[] = {
      {"--malformed", "connection 1 ended"},
      {"--close", "connection 1 closed by agent"},
      {"--flood", "connection 1 flood ended after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    StartAgent({c.option});
    const Counts before = SettledCounts(runner->Pool());
    const long peakBefore = statusKb("VmHWM");
    auto run = Start();
    auto r = Outcome(run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("failed to send command: ", 0), 0u) << r.error().Message();
    EXPECT_EQ(run.app->Events(), (Events{"started", "stopped", "error"}));
    EXPECT_TRUE(agent->WaitForOutput(c.agentSays, 10s)) << agent->Output();
    // An endless reply is refused once it passes the largest event; it is
    // never held whole.
    EXPECT_LT(statusKb("VmHWM") - peakBefore, 64 * 1024 * kMemoryFactor) << "kB";
    ExpectCountsReturnTo(runner->Pool(), before);
    agent->Stop();
  }
}

// The page's operations from 8 threads at random, as fast as they come: every
// "started" is paired with one "stopped".
TEST_F(AgentFaults, RandomCallsFromManyThreadsKeepEveryRunWhole) {
  StartAgent();
  WarmUp();
  const Counts before = SettledCounts(runner->Pool());
  auto front = NewFrontService(runner);
  auto app = std::make_shared<RecordingApp>();
  front->SetApp(app);
  auto ops = Bindings(front);
  const json freeReq = json::array({{{"IpMode", 0}, {"TavrinMode", 0}, {"UpdateLink", ""}}});
  constexpr int kThreads = 8;
  constexpr int kCalls = 10'000;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      while (next.fetch_add(1) < kCalls) {
        core::Result<json> r = json();
        switch (random() % 4) {
          case 0:
            r = ops.at("Start")(freeReq);
            break;
          case 1:
            r = ops.at("Stop")(json::array());
            break;
          case 2:
            r = ops.at("StoreString")(json::array({"k" + std::to_string(t), "v"}));
            break;
          default:
            r = ops.at("LoadString")(json::array({"k" + std::to_string(t), "d"}));
            break;
        }
        failures += !r;
      }
    });
  }
  // Starts block for their run; the last ones are ended here.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) {
      std::this_thread::sleep_for(20ms);
      if (next.load() >= kCalls) ops.at("Stop")(json::array());
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  stopper.join();
  EXPECT_EQ(failures.load(), 0);
  // A start may begin while a stopped run is still ending, so one run's
  // "stopped" can follow the next one's "started"; but no run ends before it
  // starts, and every run that started has ended.
  std::size_t started = 0;
  std::size_t stopped = 0;
  for (const auto& e : app->Events()) {
    started += e == "started";
    stopped += e == "stopped";
    ASSERT_LE(stopped, started);
  }
  EXPECT_EQ(stopped, started);
  EXPECT_GT(started, 0u);
  // Starts during a run are refused and logged; nothing else fails.
  for (const auto& line : timeline->Matching({"level=error"})) {
    if (line.find("error=\"error creating service context: context already exists\"") ==
        std::string::npos)
      ADD_FAILURE() << line;
  }
  ExpectCountsReturnTo(runner->Pool(), before);
}

// A server that answers every request with headers and then a body that
// never ends, until the client hangs up.
class EndlessBody {
 public:
  EndlessBody() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("endless-body server cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessBody() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/client.json"; }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
          "{\"current_version\":\"";
      const std::string chunk(64 * 1024, 'a');
      while (::send(c, out.data(), out.size(), MSG_NOSIGNAL) > 0) out = chunk;
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Failing fetches of the remote configuration are retried on the back-off
// schedule, each ending on its own, none holding an unbounded body.
TEST(RemoteConfigFaults, EveryKindOfFailingServerIsRetriedOnSchedule) {
  enum class Kind { NotFound, ServerError, Malformed, EndlessBody, BlackHole };
  struct Case {
    const char* name;
    Kind kind;
    const char* error;  // what each failed attempt's error holds
  } cases[] = {
      {"404", Kind::NotFound, "bad status: 404 (404 Not Found)"},
      {"500", Kind::ServerError, "bad status: 500 (500 Internal Server Error)"},
      {"malformed", Kind::Malformed, ""},
      {"endless body", Kind::EndlessBody, ""},
      {"black hole", Kind::BlackHole, "deadline exceeded"},
  };
  tavrin::test::HttpReceiver good;
  good.SetResponse(200, {{"Content-Type", "application/json"}}, R"({"current_version":"9.9.9"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::test::HttpReceiver bad;
    std::unique_ptr<EndlessBody> endless;
    std::string badUrl = bad.Url("/client.json");
    switch (c.kind) {
      case Kind::NotFound:
        bad.SetResponse(404, {}, "not here");
        break;
      case Kind::ServerError:
        bad.SetResponse(500, {}, "oops");
        break;
      case Kind::Malformed:
        bad.SetResponse(200, {{"Content-Type", "application/json"}}, R"({"current_version":)");
        break;
      case Kind::EndlessBody:
        endless = std::make_unique<EndlessBody>();
        badUrl = endless->Url();
        break;
      case Kind::BlackHole:
        bad.SetHang(true);
        break;
    }
    const long peakBefore = statusKb("VmHWM");
    std::vector<std::chrono::nanoseconds> waits;
    std::vector<std::string> errors;
    config::RemoteFetch fetch;
    fetch.now = std::chrono::steady_clock::now;
    fetch.sleep = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
    fetch.random = [] { return 0.5; };
    fetch.attempt = [&](const core::Context& parent) -> core::Result<config::RemoteConfigType> {
      const bool failing = errors.size() < 3;
      // A short limit stands in for the 30 s one, so the black hole ends soon.
      auto [ctx, cancel] = core::WithTimeout(parent, 2s);
      auto r = http::JsonHttpCall<config::RemoteConfigType>(
          ctx, failing ? badUrl : good.Url("/client.json"), 0s);
      cancel();
      if (failing) errors.push_back(r ? "no error" : r.error().Message());
      return r;
    };
    const auto got = config::mustGetRemoteConfig(fetch);
    EXPECT_EQ(got.CurrentVersion, "9.9.9");
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) {
      EXPECT_NE(e, "no error");
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[0], 500ms);
    EXPECT_EQ(waits[1], 750ms);
    EXPECT_EQ(waits[2], 1125ms);
    // The body is cut off at the client's limit (64 MiB).
    EXPECT_LT(statusKb("VmHWM") - peakBefore, 256 * 1024 * kMemoryFactor) << "kB";
  }
}

// The page asks for the document while the server fails: it waits through the
// failures and gets the document once the server recovers.
TEST(RemoteConfigFaults, TheHomePageWaitsForAFailingServerToRecover) {
  tavrin::test::DevService service;
  service.Set("client.json-status", "500");
  auto runner = *NewTavrinService(config::GetStaticConfig());
  auto ops = Bindings(NewFrontService(runner));
  auto page = std::async(std::launch::async, [&] { return ops.at("GetHomePage")(json::array()); });
  ASSERT_TRUE(service.WaitForCount("GET /client.json 500", 3, 30s)) << service.Output();
  EXPECT_EQ(page.wait_for(0s), std::future_status::timeout);
  service.Set("client.json-status", "200");
  ASSERT_EQ(page.wait_for(60s), std::future_status::ready);
  auto doc = page.get();
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ((*doc)["current_ip_link"], std::string(tavrin::test::DevService::kBase) + "/myip");
}

// The application shuts down while the page still waits for the document:
// the call ends then, without an error record, so that the shutdown does not
// wait for the fetch's minutes of back-off.
TEST(RemoteConfigFaults, TheHomePageGivesUpWhenTheApplicationShutsDown) {
  tavrin::test::DevService service;
  service.Set("client.json-status", "500");
  auto timeline = std::make_shared<Timeline>();
  log::StandardLogger().SetOutputs({timeline});
  auto front = NewFrontService(*NewTavrinService(config::GetStaticConfig()));
  auto ops = Bindings(front);
  auto page = std::async(std::launch::async, [&] { return ops.at("GetHomePage")(json::array()); });
  ASSERT_TRUE(service.WaitForCount("GET /client.json 500", 1, 30s)) << service.Output();
  EXPECT_EQ(page.wait_for(0s), std::future_status::timeout);
  front->OnShutdown();
  ASSERT_EQ(page.wait_for(10s), std::future_status::ready);
  auto doc = page.get();
  ASSERT_FALSE(doc);
  EXPECT_TRUE(core::Is(doc.error(), core::Canceled())) << doc.error().Message();
  EXPECT_TRUE(timeline->Matching({"refused call"}).empty());
  // The fetch goes on by itself; it ends before the process does.
  service.Set("client.json-status", "200");
  EXPECT_TRUE(config::RemoteCfg(core::Context::Background()));
  log::StandardLogger().SetOutputs({log::StderrWriter()});
}

TEST(StoreFaults, AThousandKilledWritersLeaveNoTornFile) {
  tavrin::test::TempDir home;
  tavrin::test::KillWriterRounds(home.Path(), STORE_WRITER_BINARY, 1000);
}

// A paid run with a dynamic address, its link carrying a token seen nowhere
// else: the log file and everything telemetry sent are searched for it.
TEST_F(AgentFaults, TheUpdateLinkIsNeverLoggedNorReported) {
  const std::string token = "tok-" + std::to_string(std::random_device{}()) + "-e1b7";
  const std::string link = std::string(tavrin::test::DevService::kBase) + "/update/" + token;
  config::InitConfig(false);
  ASSERT_TRUE(dir::SetDefaultRoot());
  log::setupLogger("app.log");
  log::StandardLogger().AddOutput(timeline);
  log::StandardLogger().SetLevel(log::Level::TRACE_LEVEL);

  tavrin::test::HttpReceiver sentry;
  telemetry::ClientOptions o;
  o.dsn = *telemetry::ParseDsn(
      fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/42", sentry.Port()));
  o.sampler = [] { return 0.0; };
  o.enableLogs = true;
  auto client = std::make_shared<telemetry::Client>(std::move(o));
  telemetry::CurrentHub()->BindClient(client);
  const std::shared_ptr<log::Hook> hooks[] = {telemetry::NewEventHook(client),
                                              telemetry::NewLogHook(client)};
  for (const auto& h : hooks) log::StandardLogger().AddHook(h);

  StartAgent();
  auto front = NewFrontService(runner);
  auto app = std::make_shared<RecordingApp>(timeline);
  front->SetApp(app);
  auto ops = Bindings(front);
  ASSERT_TRUE(ops.at("StoreString")(json::array({"UpdateLink", link})));
  ASSERT_EQ(*ops.at("LoadString")(json::array({"UpdateLink", ""})), link);
  const json paid = json::array({{{"IpMode", static_cast<int>(IPType::DYNAMIC_IP_TYPE)},
                                  {"TavrinMode", 1},
                                  {"UpdateLink", link}}});
  // The first update succeeds; after the address changes the service fails
  // it, which is logged as an error and reported.
  auto run = std::async(std::launch::async, [&] { return ops.at("Start")(paid); });
  ASSERT_TRUE(service.WaitForCount("GET /update 200", 1, 20s)) << service.Output();
  service.Set("update-status", "500");
  service.Set("myip", "203.0.113.8");
  ASSERT_TRUE(service.WaitForCount("GET /update 500", 1, 20s)) << service.Output();
  timeline->WaitFor({"level=error", "error in Update"});
  ops.at("Stop")(json::array());
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  app->ShutDown();  // the application's shutdown task: stop, flush
  for (const auto& h : hooks) log::StandardLogger().RemoveHook(h);
  telemetry::CurrentHub()->BindClient(nullptr);
  ASSERT_TRUE(client->Flush(5s));

  ASSERT_GT(sentry.Requests().size(), 0u);
  for (const auto& r : sentry.Requests()) {
    EXPECT_EQ(r.body.find(token), std::string::npos) << r.body;
    EXPECT_EQ(r.path.find(token), std::string::npos) << r.path;
  }
  std::size_t logFiles = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Home())) {
    if (!e.is_regular_file() || e.path().filename().string().find("DataStore") != std::string::npos)
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    logFiles += e.path().extension() == ".log";
    EXPECT_EQ(text.find(token), std::string::npos) << e.path();
  }
  EXPECT_GT(logFiles, 0u);
  // What the user stored is still there, for the next start.
  EXPECT_EQ(*ops.at("LoadString")(json::array({"UpdateLink", ""})), link);
}

}  // namespace
}  // namespace tavrin::service
