// tavrin-agent with real engines, inside the test process's own network and
// mount namespaces (sandbox.h): dnsdist as the DoH stand-in (TLS with the test
// certificate) in front of a dnsmasq with fixed records, a second dnsmasq as
// the UDP backup with other answers, and the client's real runner and control
// service driven through the front service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/sandbox.h"
#include "service/fakes.h"
#include "service/front_service.h"
#include "service/link_updater_service.h"
#include "service/tavrin_service.h"
#include "service/vex_ctl_service.h"
#include "support/child_process.h"
#include "support/dev_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::agent::test {
namespace {

using namespace std::chrono_literals;
using service::test::RecordingApp;
using service::test::Timeline;
using tavrin::test::ChildProcess;
using Events = std::vector<std::string>;
using json = nlohmann::json;

const std::string kPki = TAVRIN_TEST_PKI_DIR;
// The stand-in service's own lists (free mode): the DoH host is found through
// the UDP server, the backup dnsmasq below.
const std::string kDoh = "https://free-doh.tavrin.test/dns-query";
const std::string kUdp = "127.0.0.2:53";
constexpr const char* kDohAddress = "127.0.3.1";
constexpr const char* kSite = "site.tavrin.test";
constexpr const char* kDohAnswer = "10.1.1.1";
constexpr const char* kUdpAnswer = "10.2.2.2";
constexpr const char* kSocket = "/run/tavrindns-ctl";

std::unique_ptr<ChildProcess> dnsmasq(const std::string& address,
                                      const std::vector<std::string>& records) {
  std::vector<std::string> argv = {
      "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
      "--no-resolv",       "--no-hosts",           "--pid-file=",
      "--user=root",       "--bind-interfaces",    "--listen-address=" + address,
      "--port=53",         "--log-queries",        "--log-facility=-",
      "--cache-size=0",    "--local=/test/"};
  for (const auto& r : records) argv.push_back("--address=" + r);
  auto p = std::make_unique<ChildProcess>(argv);
  if (!p->WaitForOutput("started, version", 5s)) ADD_FAILURE() << p->Output();
  return p;
}

// The first address `getent hosts NAME` prints: what the system's resolver
// makes of the name; empty when it finds none.
std::string getent(const std::string& name) {
  std::string out = tavrin::test::RunProcess({"/usr/bin/getent", "hosts", name}).out;
  return out.substr(0, out.find(' '));
}

// True while process `pid` runs (a zombie has ended).
bool Running(pid_t pid) {
  std::string stat = tavrin::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A run that ended on its own: "stopped", then the page's "error" where the
// runner sends one.
void ExpectEndedWithAnError(const Events& events) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(Events(events.begin(), events.begin() + 2), (Events{"started", "stopped"}));
  EXPECT_TRUE(events.size() == 2 || Events(events.begin() + 2, events.end()) == Events{"error"})
      << testing::PrintToString(events);
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds within = 15s) {
  for (auto until = std::chrono::steady_clock::now() + within;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

struct Agent : testing::Test {
  void SetUp() override {
    if (!SandboxError().empty()) GTEST_SKIP() << SandboxError();
    // An empty runtime folder: the client finds the system agent in /run.
    setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    dohBackend = dnsmasq("127.0.1.1", {"/site.tavrin.test/10.1.1.1"});
    udpBackup =
        dnsmasq("127.0.0.2", {"/site.tavrin.test/10.2.2.2", "/free-doh.tavrin.test/127.0.3.1",
                              "/dead-doh.tavrin.test/127.0.3.9"});
    StartDohFrontEnd();
    service = std::make_unique<tavrin::test::DevService>();
    StartAgent();
    timeline = std::make_shared<Timeline>();
    log::StandardLogger().SetOutputs({timeline});
    log::StandardLogger().SetLevel(log::Level::DEBUG_LEVEL);
    runner = *service::NewTavrinService(config::GetStaticConfig());
    runner->WithService(service::NewLinkUpdater).WithService(service::NewVexCtlService);
    front = service::NewFrontService(runner);
    app = std::make_shared<RecordingApp>(timeline);
    front->SetApp(app);
  }
  void TearDown() override {
    if (!SandboxError().empty()) return;
    log::StandardLogger().SetOutputs({log::StderrWriter()});
    if (agent) agent->Stop();
  }

  void StartDohFrontEnd() {
    const std::string conf = dir.Join("front.conf");
    std::ofstream(conf) << "setSecurityPollSuffix(\"\")\n"
                        << "addDOHLocal(\"127.0.3.1:443\", \"" << kPki << "/server.pem\", \""
                        << kPki << "/server.key\", \"/dns-query\")\n"
                        << "newServer({address=\"127.0.1.1:53\"})\n";
    front_end = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf});
    ASSERT_TRUE(front_end->WaitForOutput("Marking downstream", 10s)) << front_end->Output();
  }
  void StartAgent(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {AGENT_BINARY, "--ca-file", kPki + "/ca.pem"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(agent->WaitForOutput(std::string("listening ") + kSocket, 10s)) << agent->Output();
  }
  // A run as the page starts it: the front service's "Start", on a task of its own.
  std::future<void> Start() {
    auto ops = service::Bindings(front);
    return std::async(std::launch::async, [ops] {
      auto r =
          ops.at("Start")(json::array({{{"IpMode", 0}, {"TavrinMode", 0}, {"UpdateLink", ""}}}));
      ASSERT_TRUE(r) << r.error().Message();
    });
  }
  void Stop() { ASSERT_TRUE(service::Bindings(front).at("Stop")(json::array())); }
  void WaitForEnd(std::future<void>& run) {
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << agent->Output();
    run.get();
  }
  void WaitForStarted() {
    ASSERT_TRUE(agent->WaitForOutput("info: started", 20s)) << agent->Output();
    timeline->WaitFor({"vexdns started: {OK:true Err:}"});
  }
  static std::string ResolvConf() { return tavrin::test::ReadFile("/etc/resolv.conf"); }
  // The agent restores once it has seen the connection's end, a moment
  // after the client's run has ended.
  static bool Restored() {
    return eventually([] { return ResolvConf() == kOriginalResolvConf; });
  }
  pid_t DnsdistPid() const {
    const std::string out = agent->Output();
    auto at = out.rfind("dnsdist started (pid ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 21));
  }

  tavrin::test::TempDir dir;
  std::unique_ptr<ChildProcess> dohBackend, udpBackup, front_end, agent;
  std::unique_ptr<tavrin::test::DevService> service;
  std::shared_ptr<Timeline> timeline;
  std::shared_ptr<service::TavrinService> runner;
  std::shared_ptr<service::FrontService> front;
  std::shared_ptr<RecordingApp> app;
};

TEST_F(Agent, ARunSendsTheMachinesLookupsThroughDohAndStopRestoresResolvConf) {
  ASSERT_EQ(ResolvConf(), kOriginalResolvConf);
  auto run = Start();
  WaitForStarted();
  EXPECT_NE(ResolvConf().find("nameserver 127.0.0.153\n"), std::string::npos) << ResolvConf();
  EXPECT_EQ(getent(kSite), kDohAnswer);
  // The DoH server's engine saw the name; the backup never did.
  EXPECT_TRUE(dohBackend->WaitForOutput(std::string("query[A] ") + kSite, 5s))
      << dohBackend->Output();
  EXPECT_EQ(udpBackup->Count(std::string("] ") + kSite + " from"), 0u) << udpBackup->Output();
  // The DoH host was found through the UDP server.
  EXPECT_EQ(udpBackup->Count("query[A] free-doh.tavrin.test"), 1u);

  Stop();
  WaitForEnd(run);
  EXPECT_EQ(app->Events(), (Events{"started", "stopped"}));
  EXPECT_TRUE(agent->WaitForOutput("the client's connection ended", 10s)) << agent->Output();
  EXPECT_TRUE(Restored()) << ResolvConf();
  const pid_t engine = DnsdistPid();
  ASSERT_GT(engine, 0);
  EXPECT_TRUE(eventually([&] { return !Running(engine); })) << "dnsdist still runs";
  // Only what the agent needs while a configuration is active lies in its folder.
  EXPECT_NE(access("/run/tavrin-agent/dnsdist.conf", F_OK), 0);
}

TEST_F(Agent, ItsFilesAreRootsAloneAndItsSocketTheGroups) {
  auto run = Start();
  WaitForStarted();
  struct stat st {};
  ASSERT_EQ(stat("/run/tavrin-agent/dnsdist.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat("/run/tavrin-agent", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(kSocket, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kAgentGid);
  Stop();
  WaitForEnd(run);
}

TEST_F(Agent, WithTheDohFrontEndDownTheUdpBackupAnswers) {
  auto run = Start();
  WaitForStarted();
  ASSERT_EQ(getent(kSite), kDohAnswer);
  front_end->Stop();
  // Health checks mark the DoH backend down within a few seconds.
  EXPECT_TRUE(eventually([&] { return getent(kSite) == kUdpAnswer; })) << agent->Output();
  EXPECT_GE(udpBackup->Count(std::string("query[A] ") + kSite), 1u);
  Stop();
  WaitForEnd(run);
  EXPECT_TRUE(Restored()) << ResolvConf();
}

TEST_F(Agent, AStartThatCannotBeServedEndsTheRunWithTheReason) {
  struct Case {
    std::vector<std::string> doh, udp;
    std::string error;  // the start in the front service's error line
  };
  const Case cases[] = {
      // Nothing listens at the DoH host's address.
      {{"https://dead-doh.tavrin.test/dns-query"}, {kUdp}, "no DoH server reachable"},
      {{"https://nowhere.tavrin.test/dns-query"},
       {kUdp},
       "no DoH server reachable: no address found for nowhere.tavrin.test (no address)"},
      {{"http://free-doh.tavrin.test/dns-query"},
       {kUdp},
       "malformed DOH entry \"http://free-doh.tavrin.test/dns-query\": not an https URL"},
      {{kDoh},
       {"free-doh.tavrin.test"},
       "malformed UDP entry \"free-doh.tavrin.test\": not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The lists of the case instead of the remote document's.
    runner = *service::NewTavrinService(config::GetStaticConfig());
    auto doc = std::make_shared<config::RemoteConfigType>();
    doc->FreeDns = c.doh;
    doc->FreeDnsBackup = c.udp;
    runner->WithService(service::VexCtlServiceFactory(
        [doc](const core::Context&) -> core::Result<const config::RemoteConfigType*> {
          return doc.get();
        }));
    front = service::NewFrontService(runner);
    app = std::make_shared<RecordingApp>(timeline);
    front->SetApp(app);
    auto run = Start();
    WaitForEnd(run);
    ExpectEndedWithAnError(app->Events());
    auto errors = timeline->Matching({"level=error", "error starting tvrnService"});
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(service::test::FieldOf(errors.back(), "error"), "failed to start vexdns: " + c.error);
    EXPECT_TRUE(Restored()) << ResolvConf();
  }
}

TEST_F(Agent, OnlyRootAndTheGroupMayControlIt) {
  auto client = [&](const std::string& groups) {
    return tavrin::test::RunProcess({PEER_CLIENT_BINARY, "65534", "65534", groups, kDoh, kUdp},
                                    {{"XDG_RUNTIME_DIR", ""}})
        .out;
  };
  // The socket's mode keeps outsiders away...
  EXPECT_EQ(client("-"), std::string("dial error: open ") + kSocket + ": Permission denied\n");
  // ...and so does the agent, should the mode ever let them in.
  ASSERT_EQ(chmod(kSocket, 0666), 0);
  // Closed unread: the request's write or its wait for the reply fails.
  EXPECT_EQ(client("-").rfind("send error: ", 0), 0u);
  EXPECT_TRUE(agent->WaitForOutput("refused a connection from uid 65534", 5s)) << agent->Output();
  EXPECT_EQ(agent->Count("start from uid 65534"), 0u);
  ASSERT_EQ(chmod(kSocket, 0660), 0);
  // A supplementary group is membership enough.
  EXPECT_EQ(client("100," + std::to_string(kAgentGid)), "reply OK=true Err=\n") << agent->Output();
  EXPECT_TRUE(Restored()) << ResolvConf();
}

TEST_F(Agent, ASecondConnectionIsRefusedWhileAConfigurationIsActive) {
  auto run = Start();
  WaitForStarted();
  auto second = tavrin::test::RunProcess({PEER_CLIENT_BINARY, "0", "0", "-", kDoh, kUdp});
  EXPECT_EQ(second.out, "reply OK=false Err=another configuration is active\n");
  // The first goes on.
  EXPECT_EQ(getent(kSite), kDohAnswer);
  Stop();
  WaitForEnd(run);
}

TEST_F(Agent, DnsdistDyingEndsTheClientsRunAndRestores) {
  auto run = Start();
  WaitForStarted();
  const pid_t engine = DnsdistPid();
  ASSERT_GT(engine, 0);
  ASSERT_EQ(kill(engine, SIGKILL), 0);
  WaitForEnd(run);
  ExpectEndedWithAnError(app->Events());
  EXPECT_FALSE(timeline->Matching({"level=error", "vexdns control connection lost"}).empty());
  EXPECT_TRUE(Restored()) << ResolvConf();
  EXPECT_TRUE(agent->WaitForOutput("dnsdist ended (signal 9)", 5s)) << agent->Output();
}

TEST_F(Agent, AnAgentKilledOutrightRestoresAtItsNextStart) {
  auto run = Start();
  WaitForStarted();
  const pid_t engine = DnsdistPid();
  ASSERT_GT(engine, 0);
  agent->Stop(SIGKILL);
  // Its client's run ends with the connection.
  WaitForEnd(run);
  ExpectEndedWithAnError(app->Events());
  EXPECT_NE(ResolvConf(), kOriginalResolvConf);
  StartAgent();
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
  // dnsdist, which dropped its privileges and with them the parent-death
  // signal, is stopped by the record too.
  EXPECT_TRUE(eventually([&] { return !Running(engine); })) << "dnsdist outlived the agent";
  EXPECT_TRUE(agent->WaitForOutput("restoring now", 0ms)) << agent->Output();
  // And it serves again.
  auto next = Start();
  WaitForStarted();
  Stop();
  WaitForEnd(next);
}

TEST_F(Agent, SigtermRestoresAndEndsTheRun) {
  auto run = Start();
  WaitForStarted();
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Output();
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
  WaitForEnd(run);
  ExpectEndedWithAnError(app->Events());
  EXPECT_NE(access(kSocket, F_OK), 0);
}

TEST_F(Agent, AMissingDnsdistIsReported) {
  agent->Stop();
  StartAgent({"--dnsdist", "/nonexistent/dnsdist"});
  auto reply = tavrin::test::RunProcess({PEER_CLIENT_BINARY, "0", "0", "-", kDoh, kUdp});
  EXPECT_EQ(reply.out, "reply OK=false Err=dnsdist not found at /nonexistent/dnsdist\n");
}

}  // namespace
}  // namespace tavrin::agent::test
