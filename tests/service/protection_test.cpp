// Protection end to end without a window: the runner with the application's
// two sub-services, in the application's order, against the stand-in agent
// and the stand-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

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

constexpr auto kInterval = 100ms;
const std::string kSecret = "s3cret-7f1c";
const std::string kLink = std::string(tavrin::test::DevService::kBase) + "/update/" + kSecret;

// What the stand-in service's built-in document lists.
const std::string kFreeLists =
    R"({"DOH":["https://free-doh.tavrin.test/dns-query"],"UDP":["127.0.0.2:53"]})";
const std::string kProLists =
    R"({"DOH":["https://pro-doh.tavrin.test/dns-query","https://pro-doh2.tavrin.test/dns-query"],)"
    R"("UDP":["127.0.0.3:53"]})";

struct Protection : test::AgentRuns {
  bool AgentSaw(int connection, const std::string& lists) const {
    return agent->WaitForOutput(fmt::format("connection {} event start {}\n", connection, lists),
                                10s);
  }
  void ExpectNoSecretLogged() const {
    for (const auto& l : timeline->Lines()) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
  }
};

TEST_F(Protection, ModeChoosesTheListsAndWhetherTheLinkUpdaterWorks) {
  struct Case {
    Mode mode;
    IPType ip;
    std::string lists;
    std::string updaterLine;  // the link updater's first line
    bool requests;
  };
  const Case cases[] = {
      {Mode::FREE_MODE, IPType::DYNAMIC_IP_TYPE, kFreeLists, "FREE_MODE update not needed", false},
      {Mode::FREE_MODE, IPType::STATIC_IP_TYPE, kFreeLists, "FREE_MODE update not needed", false},
      {Mode::PRO_MODE, IPType::STATIC_IP_TYPE, kProLists, "ip mode not 0. nothing to do", false},
      {Mode::PRO_MODE, IPType{5}, kProLists, "ip mode not 5. nothing to do", false},
      {Mode::PRO_MODE, IPType::DYNAMIC_IP_TYPE, kProLists, "starting link updater", true},
      // Other modes: free lists for the agent, paid for the link updater.
      {Mode{2}, IPType::DYNAMIC_IP_TYPE, kFreeLists, "starting link updater", true},
  };
  StartAgent();
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updaterLine + " " + c.lists);
    Capture();
    const std::size_t myIpBefore = service.Count("GET /myip 200");
    auto run = Start({.IpMode = c.ip, .TavrinMode = c.mode, .UpdateLink = kLink});
    ++connection;
    ASSERT_TRUE(AgentSaw(connection, c.lists)) << agent->Output();
    timeline->WaitFor({"vexdns started: {OK:true Err:}"});
    timeline->WaitFor({"module=service", c.updaterLine});
    if (c.requests) {
      EXPECT_TRUE(service.WaitForCount("GET /myip 200", myIpBefore + 3, 10s));
    } else {
      // Long enough for a few ticks, had there been a loop.
      std::this_thread::sleep_for(4 * kInterval);
      EXPECT_EQ(service.Count("GET /myip 200"), myIpBefore);
    }
    EXPECT_FALSE(agent->WaitForOutput(fmt::format("connection {} ended", connection), 0ms));
    Stop();
    auto r = Outcome(run);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::Canceled())) << r.error().Message();
    EXPECT_EQ(run.app->Events(), (Events{"started", "stopped"}));
    // The stop reaches the agent as the end of its connection, and only so.
    EXPECT_TRUE(agent->WaitForOutput(fmt::format("connection {} ended", connection), 10s));
    EXPECT_EQ(agent->Count(" event "), static_cast<std::size_t>(connection));
    if (c.requests) timeline->WaitFor({"level=info", "Context canceled. Stopping link updater."});
  }
  EXPECT_EQ(service.Count("GET /update 200"), 2u);  // once per paid dynamic run
  ExpectNoSecretLogged();
}

// As the page turns protection on and off: by name through the operations
// table, the request in the page's own JSON form.
TEST_F(Protection, ThePagesStartAndStopRunProtection) {
  StartAgent();
  auto front = NewFrontService(runner);
  auto app = std::make_shared<RecordingApp>(timeline);
  front->SetApp(app);
  std::atomic<int> trayOn = 0, trayOff = 0;
  front->SetStartCb([&] { ++trayOn; });
  front->SetStopCb([&] { ++trayOff; });
  auto ops = Bindings(front);
  const nlohmann::json paid = {{"IpMode", 1}, {"TavrinMode", 1}, {"UpdateLink", kLink}};
  auto start = std::async(std::launch::async,
                          [&] { return ops.at("Start")(nlohmann::json::array({paid})); });
  ASSERT_TRUE(AgentSaw(1, kProLists)) << agent->Output();
  app->WaitFor("started");
  EXPECT_TRUE(service.WaitForCount("GET /update 200", 1, 10s));
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(trayOn, 1);

  auto stopped = ops.at("Stop")(nlohmann::json::array());
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
  auto started = start.get();
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(started->is_null());
  EXPECT_EQ(app->Events(), (Events{"started", "stopped"}));
  EXPECT_EQ(trayOff, 1);
  // The agent's connection closed with the stop.
  EXPECT_TRUE(agent->WaitForOutput("connection 1 ended", 10s)) << agent->Output();
  ExpectNoSecretLogged();
}

TEST_F(Protection, TheFirstCheckRunsAtOnce) {
  Rebuild(1h);
  StartAgent();
  auto run =
      Start({.IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = kLink});
  EXPECT_TRUE(service.WaitForCount("GET /update 200", 1, 10s));
  EXPECT_EQ(service.Count("GET /myip 200"), 1u);
  timeline->WaitFor({"link updated successfully"});
  Stop();
  EXPECT_FALSE(Outcome(run));
}

TEST_F(Protection, TheLinkIsCalledAgainOnlyWhenTheIpChanges) {
  service.Set("myip", "198.51.100.1");
  StartAgent();
  auto run =
      Start({.IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = kLink});
  ASSERT_TRUE(service.WaitForCount("GET /myip 200", 4, 10s));
  EXPECT_EQ(service.Count("GET /update 200"), 1u);
  service.Set("myip", "198.51.100.2");
  ASSERT_TRUE(service.WaitForCount("GET /update 200", 2, 10s));
  const std::size_t checks = service.Count("GET /myip 200");
  ASSERT_TRUE(service.WaitForCount("GET /myip 200", checks + 3, 10s));
  EXPECT_EQ(service.Count("GET /update 200"), 2u);
  Stop();
  EXPECT_FALSE(Outcome(run));
  EXPECT_EQ(timeline->Matching({"level=info", "link updated successfully"}).size(), 2u);
  EXPECT_FALSE(timeline->Matching({"level=debug", "no link update required"}).empty());
  ExpectNoSecretLogged();
}

TEST_F(Protection, RefusalsAreRetriedEveryIntervalAndOtherBodiesAccepted) {
  struct Case {
    std::string body;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"out of the range", "bad update status: 0"},
      {"in the range", "bad update status: 1"},
      {"invalid", "bad update status: 2"},
      {"invalid\n", ""},
      {"", ""},
  };
  StartAgent();
  for (const auto& c : cases) {
    SCOPED_TRACE("body \"" + c.body + "\"");
    Capture();
    service.Set("update", c.body);
    const std::size_t before = service.Count("GET /update 200");
    const std::size_t checks = service.Count("GET /myip 200");
    auto run = Start(
        {.IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = kLink});
    if (!c.refusal.empty()) {
      EXPECT_TRUE(service.WaitForCount("GET /update 200", before + 3, 10s));
      EXPECT_GE(timeline->Matching({"level=error", c.refusal}).size(), 2u);
    } else {
      EXPECT_TRUE(service.WaitForCount("GET /myip 200", checks + 4, 10s));
      EXPECT_EQ(service.Count("GET /update 200"), before + 1);
      EXPECT_TRUE(timeline->Matching({"level=error"}).empty());
    }
    Stop();
    EXPECT_FALSE(Outcome(run));
  }
}

TEST_F(Protection, UpdateFailuresNeitherEndTheRunNorShowTheLink) {
  struct Case {
    std::string status;
    std::string link;
  };
  const Case cases[] = {
      {"500", kLink},
      // Nothing listens on port 1: the error names the address it tried.
      {"200", "https://127.0.0.9:1/update/" + kSecret},
  };
  StartAgent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " answering " + c.status);
    Capture();
    service.Set("update-status", c.status);
    auto run = Start(
        {.IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = c.link});
    // Tried again at the following ticks.
    while (timeline->Matching({"level=error", "error in Update"}).size() < 2)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(run.result.wait_for(0s), std::future_status::ready);
    Stop();
    EXPECT_FALSE(Outcome(run));
    EXPECT_EQ(run.app->Events(), (Events{"started", "stopped"}));
    auto errors = timeline->Matching({"level=error", "error in Update"});
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(test::FieldOf(errors[0], "error").find("error updating: "), std::string::npos);
    ExpectNoSecretLogged();
  }
}

TEST_F(Protection, StopEndsAMyIpRequestInProgress) {
  service.Set("myip-delay-ms", "60000");
  StartAgent();
  auto run =
      Start({.IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = kLink});
  timeline->WaitFor({"starting link updater"});
  run.app->WaitFor("started");
  Stop();
  EXPECT_FALSE(Outcome(run));
  EXPECT_EQ(timeline->Matching({"level=info", "Context canceled. Stopping link updater."}).size(),
            1u);
  EXPECT_EQ(service.Count("GET /update 200"), 0u);
}

TEST_F(Protection, AgentRefusalEndsTheRunWithItsText) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"resolver busy", "failed to start vexdns: resolver busy"},
      {"", "failed to start vexdns: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Capture();
    StartAgent({"--refuse", c.text});
    auto run = Start(ServiceStartReq{});
    auto r = Outcome(run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(run.app->Events(), (Events{"started", "stopped", "error"}));
    auto logged = timeline->Matching({"level=error", "service=VexCtlService"});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(test::FieldOf(logged[0], "error"), c.error);
    // Closed, though the run ended by an error.
    EXPECT_TRUE(agent->WaitForOutput("connection 1 ended", 10s));
    agent->Stop();
  }
}

TEST_F(Protection, EmptyServerListsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> doh, udp;
    std::string error;
  };
  const Case cases[] = {
      {{}, {}, "no DNS servers found"},
      {{}, {"127.0.0.2:53"}, "no DNS servers found"},
      {{"https://doh.tavrin.test/q"}, {}, "no backup DNS servers found"},
  };
  StartAgent();
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto doc = std::make_shared<config::RemoteConfigType>();
    doc->FreeDns = c.doh;
    doc->FreeDnsBackup = c.udp;
    runner = *NewTavrinService(config::GetStaticConfig());
    runner->WithService(VexCtlServiceFactory(
        [doc](const core::Context&) -> core::Result<const config::RemoteConfigType*> {
          return doc.get();
        }));
    auto run = Start(ServiceStartReq{});
    ++connection;
    auto r = Outcome(run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(run.app->Events(), (Events{"started", "stopped", "error"}));
    EXPECT_TRUE(agent->WaitForOutput(fmt::format("connection {} ended", connection), 10s));
  }
  EXPECT_EQ(agent->Count(" event "), 0u) << agent->Output();
}

TEST_F(Protection, StopWhileTheAgentIsSilentEndsTheRun) {
  StartAgent({"--silent"});
  auto run = Start(ServiceStartReq{});
  ASSERT_TRUE(AgentSaw(1, kFreeLists)) << agent->Output();
  run.app->WaitFor("started");
  Stop();
  auto r = Outcome(run);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::Canceled())) << r.error().Message();
  EXPECT_EQ(run.app->Events(), (Events{"started", "stopped"}));
  EXPECT_TRUE(agent->WaitForOutput("connection 1 ended", 10s));
  // A stop is no failure of the control service.
  EXPECT_TRUE(timeline->Matching({"level=error"}).empty());
}

TEST_F(Protection, NoAgentFailsTheStartBeforeAnyTask) {
  auto run =
      Start({.IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = kLink});
  auto r = Outcome(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message().rfind(
          "error creating service: failed to dial vexdns controller: open " + AgentAddress(), 0),
      0u)
      << r.error().Message();
  EXPECT_EQ(run.app->Events(), (Events{"error"}));
  EXPECT_EQ(service.Count("GET /myip 200"), 0u);
}

// Every traced step of a run reaches telemetry; the update link, a
// credential, reaches it nowhere, not even in the errors that name its address.
TEST_F(Protection, RunsAreTracedWithoutTheLink) {
  tavrin::test::HttpReceiver sentry;
  telemetry::ClientOptions o;
  o.dsn = *telemetry::ParseDsn(
      fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/42", sentry.Port()));
  o.sampler = [] { return 0.0; };  // every transaction is sampled
  auto client = std::make_shared<telemetry::Client>(std::move(o));
  telemetry::CurrentHub()->BindClient(client);
  const std::shared_ptr<log::Hook> hooks[] = {telemetry::NewEventHook(client),
                                              telemetry::NewLogHook(client)};
  for (const auto& h : hooks) log::StandardLogger().AddHook(h);

  StartAgent();
  // Nothing listens on port 1, so the update fails with an error naming it.
  auto run = Start({.IpMode = IPType::DYNAMIC_IP_TYPE,
                    .TavrinMode = Mode::PRO_MODE,
                    .UpdateLink = "https://127.0.0.9:1/update/" + kSecret});
  timeline->WaitFor({"level=error", "error in Update"});
  timeline->WaitFor({"vexdns started"});
  Stop();
  EXPECT_FALSE(Outcome(run));
  for (const auto& h : hooks) log::StandardLogger().RemoveHook(h);
  telemetry::CurrentHub()->BindClient(nullptr);
  ASSERT_TRUE(client->Flush(5s));

  std::multiset<std::string> transactions;
  bool sawUpdateError = false;
  for (const auto& r : sentry.Requests()) {
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
    sawUpdateError |= r.body.find("error updating: ") != std::string::npos;
    // An envelope: a header line, then an item header and a payload per item.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.body.size();) {
      std::size_t end = std::min(r.body.find('\n', at), r.body.size());
      lines.push_back(r.body.substr(at, end - at));
      at = end + 1;
    }
    for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
      if (nlohmann::json::parse(lines[i]).value("type", "") == "transaction")
        transactions.insert(nlohmann::json::parse(lines[i + 1]).value("transaction", ""));
    }
  }
  EXPECT_TRUE(sawUpdateError);
  for (const char* name :
       {"tavrn.svc.start", "tavrn.svc.stop", "lu.svc.start", "lu.svc.update", "tavrin.shell.start"})
    EXPECT_EQ(transactions.count(name), 1u) << name;
}

TEST_F(Protection, TheHomePageIsTheRemoteDocument) {
  auto ops = Bindings(NewFrontService(runner));
  auto page = ops.at("GetHomePage")(nlohmann::json::array());
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ((*page)["current_ip_link"], std::string(tavrin::test::DevService::kBase) + "/myip");
  EXPECT_EQ((*page)["pro_dns_udp"], nlohmann::json::array({"127.0.0.3:53"}));
}

TEST_F(Protection, RunsLeaveNoDescriptorsOrThreadsBehind) {
  StartAgent();
  const ServiceStartReq paid{
      .IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = kLink};
  auto runOnce = [&](const ServiceStartReq& req) {
    auto run = Start(req);
    run.app->WaitFor("started");
    timeline->WaitFor({"vexdns started"});
    Stop();
    Outcome(run);
  };
  // Runs of every kind: paid, free, no agent, a refusing agent.
  auto everyKind = [&] {
    runOnce(paid);
    runOnce(ServiceStartReq{});
    agent->Stop();
    {
      auto run = Start(paid);  // no agent
      EXPECT_FALSE(Outcome(run));
    }
    StartAgent({"--refuse", "no"});
    {
      auto run = Start(paid);
      EXPECT_FALSE(Outcome(run));
    }
    agent->Stop();
    StartAgent();
  };
  // The first of each kind starts what lives for the whole process (the
  // remote configuration, the context timer, what the system's libraries
  // make on first use).
  everyKind();
  std::this_thread::sleep_for(200ms);
  const std::size_t fds = tavrin::test::OpenDescriptors();
  // Threads waiting in the runner's pool for the next run are kept on purpose.
  const std::size_t threads = tavrin::test::Threads() - runner->Pool().Idle();
  // The measures themselves work here.
  ASSERT_GT(fds, 0u);
  ASSERT_GT(threads, 1u);

  // 24 runs: a leak of ours in every run, or every other, shows.
  for (int round = 0; round < 6; ++round) everyKind();
#ifdef _WIN32
  // Under Wine an event handle stays behind now and then, about once in 15
  // runs of any kind, free ones too (measured: 7 -> 9 events over 30 runs;
  // the type read back with NtQueryObject). Our code makes no events; Wine
  // makes them for its own waits. Up to one in four runs is let pass.
  constexpr std::size_t kLeftByWine = 6;
#else
  constexpr std::size_t kLeftByWine = 0;
#endif
  // Threads of the runs end on their own a moment after the runs do (longer
  // under Wine): what the runs took must come back, not at once.
  std::size_t fdsNow = 0, threadsNow = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    fdsNow = tavrin::test::OpenDescriptors();
    threadsNow = tavrin::test::Threads() - runner->Pool().Idle();
    if (fdsNow <= fds + kLeftByWine && threadsNow == threads) break;
  }
  EXPECT_LE(fdsNow, fds + kLeftByWine) << "before the rounds: " << fds;
  EXPECT_EQ(threadsNow, threads);
}

}  // namespace
}  // namespace tavrin::service
