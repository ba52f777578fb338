// tavrin-agent with real engines, inside the test process's own network and
// mount namespaces (sandbox.h): dnsdist as the DoH stand-in (TLS with the test
// certificate) in front of a dnsmasq with fixed records, a second dnsmasq as
// the UDP backup with other answers, and the client's real runner and control
// service driven through the front service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/sandbox.h"
#include "ctl.h"
#include "service/fakes.h"
#include "service/front_service.h"
#include "service/link_updater_service.h"
#include "service/tavrin_service.h"
#include "service/vex_ctl_service.h"
#include "support/child_process.h"
#include "support/dev_service.h"
#include "support/http_options.h"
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

// A connection to the agent as this process (root), for clients that do
// what the desktop client never does; -1 when it cannot connect.
int connectRaw() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string startEvent(const std::vector<std::string>& doh, const std::vector<std::string>& udp) {
  return ctl::Event{.Name = "start", .Data = ctl::StartRequest{.DOH = doh, .UDP = udp}.ToJson()}
      .Bytes();
}

// Entries for a peer client: "a,b,c".
std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}

// `count` DoH entries with the hosts NAME1.tavrin.test ... (none of which the
// backup knows).
std::vector<std::string> manyDoh(std::size_t count, const std::string& name) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= count; ++i)
    out.push_back("https://" + name + std::to_string(i) + ".tavrin.test/dns-query");
  return out;
}

std::string procStatus(pid_t pid, const std::string& field) {
  const std::string status = tavrin::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "";
  at += field.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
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
    remote = std::make_unique<config::RemoteConfig>(
        config::DefaultRemoteFetch(tavrin::test::BuildHttpOptions()), world.logger);
    StartAgent();
    timeline = std::make_shared<Timeline>();
    world.logger.SetOutputs({timeline});
    world.logger.SetLevel(log::Level::DEBUG_LEVEL);
    runner = world.Runner(config::GetStaticConfig());
    runner
        ->WithService(service::NewLinkUpdater(
            Remote(), service::StringHttpGet(tavrin::test::BuildHttpOptions()), world.logger))
        .WithService(service::NewVexCtlService(Remote(), world.logger));
    front = world.Front(runner, Remote());
    app = std::make_shared<RecordingApp>(timeline);
    front->SetApp(app);
  }
  void TearDown() override {
    if (!SandboxError().empty()) return;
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
    argv.insert(argv.end(), agentOptions.begin(), agentOptions.end());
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
  // The agent's `nth` configuration since it began.
  void WaitForStarted(std::size_t nth = 1) {
    ASSERT_TRUE(eventually([&] { return agent->Count("info: started") >= nth; }, 20s))
        << agent->Output();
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

  // Made first, ended last: what the rest logs to.
  service::test::World world;
  tavrin::test::TempDir dir;
  std::vector<std::string> agentOptions;  // every start of the agent's
  std::unique_ptr<ChildProcess> dohBackend, udpBackup, front_end, agent;
  std::unique_ptr<tavrin::test::DevService> service;
  // The remote configuration as the application reads it, from the service.
  std::unique_ptr<config::RemoteConfig> remote;
  service::RemoteConfigSource Remote() {
    return [this](const core::Context& ctx) { return remote->RemoteCfg(ctx); };
  }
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
  // dnsdist, which speaks to the outside, has neither root nor a way to it.
  const pid_t running = DnsdistPid();
  ASSERT_GT(running, 0);
  EXPECT_EQ(procStatus(running, "NoNewPrivs"), "1");
  EXPECT_EQ(procStatus(running, "Uid").rfind("0\t", 0), std::string::npos)
      << procStatus(running, "Uid");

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
  // dnsmasq's line may reach us just after the answer.
  EXPECT_TRUE(udpBackup->WaitForOutput(std::string("query[A] ") + kSite, 5s))
      << udpBackup->Output();
  EXPECT_TRUE(
      agent->WaitForOutput("warning: every DoH server is down: queries go to the UDP servers", 10s))
      << agent->Output();
  // And back, once it answers again; the run goes on throughout.
  StartDohFrontEnd();
  EXPECT_TRUE(agent->WaitForOutput("info: a DoH server answers again: queries go through DoH", 20s))
      << agent->Output();
  EXPECT_TRUE(eventually([&] { return getent(kSite) == kDohAnswer; })) << agent->Output();
  EXPECT_EQ(agent->Count("every DoH server is down"), 1u);
  EXPECT_EQ(app->Events(), Events{"started"});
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
      // One start may not make dnsdist a heavy process.
      {manyDoh(17, "doh"), {kUdp}, "too many DoH servers: 17 given, at most 16"},
      {{kDoh}, std::vector<std::string>(9, kUdp), "too many UDP servers: 9 given, at most 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The lists of the case instead of the remote document's.
    runner = world.Runner(config::GetStaticConfig());
    auto doc = std::make_shared<config::RemoteConfigType>();
    doc->FreeDns = c.doh;
    doc->FreeDnsBackup = c.udp;
    runner->WithService(service::NewVexCtlService(
        [doc](const core::Context&) -> core::Result<const config::RemoteConfigType*> {
          return doc.get();
        },
        world.logger));
    front = world.Front(runner, Remote());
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

TEST_F(Agent, AStartWithoutAWayToRunDnsdistSafelyIsRefused) {
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  const Case cases[] = {
      {{"--dnsdist", "/nonexistent/dnsdist"}, "dnsdist not found at /nonexistent/dnsdist"},
      // Never as root instead.
      {{"--dnsdist-user", "nosuchuser"},
       "the user nosuchuser does not exist: dnsdist is never run as root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    agent->Stop();
    StartAgent(c.options);
    auto reply = tavrin::test::RunProcess({PEER_CLIENT_BINARY, "0", "0", "-", kDoh, kUdp});
    EXPECT_EQ(reply.out, "reply OK=false Err=" + c.err + "\n");
    EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
  }
}

TEST_F(Agent, ARebootDuringARunLeavesResolvConfAsItWasBefore) {
  const std::string managers = "/etc/tavrin-test-nm";
  const std::string theirs = managers + "/resolv.conf";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a network manager's file" : "a plain file");
    if (link) {
      // A network manager's file, which must never be written.
      ASSERT_EQ(mkdir(managers.c_str(), 0755), 0);
      std::ofstream(theirs, std::ios::binary) << kOriginalResolvConf;
      ASSERT_EQ(unlink("/etc/resolv.conf"), 0);
      ASSERT_EQ(symlink("tavrin-test-nm/resolv.conf", "/etc/resolv.conf"), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat("/etc/resolv.conf", &before), 0);
    auto run = Start();
    WaitForStarted();
    ASSERT_NE(ResolvConf().find("nameserver 127.0.0.153\n"), std::string::npos);
    const pid_t engine = DnsdistPid();
    ASSERT_GT(engine, 0);
    // Power goes: every process ends at once...
    agent->Kill();
    ASSERT_EQ(kill(engine, SIGKILL), 0);
    WaitForEnd(run);
    // ...and the machine comes back with an empty /run.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    StartAgent();
    struct stat after {};
    ASSERT_EQ(lstat("/etc/resolv.conf", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (link) {
      char target[256] = {};
      ASSERT_GT(readlink("/etc/resolv.conf", target, sizeof target - 1), 0);
      EXPECT_STREQ(target, "tavrin-test-nm/resolv.conf");
    }
    EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
    EXPECT_EQ(tavrin::test::ReadFile(theirs), link ? kOriginalResolvConf : "");
    // Names resolve again, through the resolver of before.
    EXPECT_EQ(getent(kSite), kUdpAnswer);
  }
}

TEST_F(Agent, AClientThatFloodsAndNeverReadsHoldsUpNobody) {
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  const std::string start = startEvent({kDoh}, {kUdp});
  ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  ASSERT_TRUE(agent->WaitForOutput("info: started", 20s)) << agent->Output();
  // "start" again and again, its replies never read, until told to stop.
  std::atomic<bool> stop{false}, flooding{true};
  std::thread flood([&] {
    timeval wait{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (std::size_t done = 0; !stop && std::chrono::steady_clock::now() < until;) {
      ssize_t n = send(fd, start.data() + done, start.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the agent closed it
      if (n > 0) done = (done + static_cast<std::size_t>(n)) % start.size();
    }
    flooding = false;
  });
  // Another client is answered while the flood goes on...
  auto other = tavrin::test::RunProcess({PEER_CLIENT_BINARY, "0", "0", "-", kDoh, kUdp});
  const bool duringTheFlood = flooding;
  EXPECT_EQ(other.out, "reply OK=false Err=another configuration is active\n");
  EXPECT_TRUE(duringTheFlood) << "answered only once the flood had ended";
  // ...whose repeats cost one line of log in all (the flood's first repeat
  // may reach the agent only after the other client's answer).
  EXPECT_TRUE(agent->WaitForOutput("ignored a repeated start", 10s)) << agent->Output();
  EXPECT_EQ(agent->Count("ignored a repeated start"), 1u) << agent->Output();
  // And SIGTERM ends the agent, which restores, flood or not.
  EXPECT_TRUE(flooding);
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Output();
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
  stop = true;
  flood.join();
  close(fd);
}

TEST_F(Agent, LookupsThroughAServerThatNeverAnswersHoldOnlyTheirOwnStart) {
  // A UDP server that takes every query and answers none.
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.66", &at.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::vector<std::string> doh = manyDoh(12, "slow");
  const std::vector<std::string> slowArgs = {PEER_CLIENT_BINARY, "0", "0", "-", joined(doh),
                                             "127.0.0.66:53"};
  auto slow = std::make_unique<ChildProcess>(slowArgs);
  ASSERT_TRUE(agent->WaitForOutput("start from uid 0: 12 DoH, 1 UDP", 10s)) << agent->Output();
  // Another client is answered while those lookups run.
  auto other = tavrin::test::RunProcess({PEER_CLIENT_BINARY, "0", "0", "-", kDoh, kUdp});
  EXPECT_EQ(other.out, "reply OK=false Err=another configuration is active\n");
  EXPECT_EQ(slow->Output(), "") << "the other client was answered after the slow start";
  // The twelve names share one deadline, and each is named.
  ASSERT_TRUE(slow->Exited(30s)) << agent->Output();
  const std::string out = slow->Output();
  EXPECT_EQ(out.rfind("reply OK=false Err=no DoH server reachable: no address found for "
                      "slow1.tavrin.test (timed out), slow2.tavrin.test (timed out), ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("slow12.tavrin.test (timed out)\n"), std::string::npos) << out;
  // A SIGTERM in the middle of such lookups ends the agent at once.
  auto again = std::make_unique<ChildProcess>(slowArgs);
  ASSERT_TRUE(eventually([&] { return agent->Count("12 DoH, 1 UDP") == 2; })) << agent->Output();
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Output();
  EXPECT_TRUE(again->Exited(10s));
  EXPECT_EQ(again->Output(), "reply OK=false Err=interrupted\n");
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
  close(silent);
}

TEST_F(Agent, IdleConnectionsLockNoOneOutAndAreClosed) {
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return agent->Count("connection from uid 0") >= 40; }))
      << agent->Output();
  // Root gets in with every slot taken...
  auto root = tavrin::test::RunProcess({PEER_CLIENT_BINARY, "0", "0", "-", kDoh, kUdp});
  EXPECT_EQ(root.out, "reply OK=true Err=\n") << agent->Output();
  // ...and every idle connection is closed by the agent: to make room, or
  // for having sent nothing.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    close(fd);
  }
  EXPECT_GE(agent->Count("no \"start\" within 5 s"), 1u) << agent->Output();
  // One member of the group cannot take every slot: its ninth is refused.
  ChildProcess member(
      {PEER_CLIENT_BINARY, "65534", "65534", std::to_string(kAgentGid), "idle", "9"});
  EXPECT_TRUE(member.WaitForOutput("open", 10s)) << member.Output();
  EXPECT_TRUE(
      agent->WaitForOutput("refused a connection from uid 65534: too many connections", 10s))
      << agent->Output();
  EXPECT_EQ(agent->Count("refused a connection from uid 65534"), 1u);
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
}

TEST_F(Agent, ProtectionLostEndsTheRun) {
  struct Case {
    std::string what;
    std::function<void(pid_t engine)> lose;
    std::string logged;
    bool restored;  // false: the other program's file stays
  };
  const std::string theirs = "nameserver 10.9.9.9\n";
  const Case cases[] = {
      {"another program replaces resolv.conf",
       [&](pid_t) {
         std::ofstream("/etc/resolv.conf.other", std::ios::binary) << theirs;
         ASSERT_EQ(rename("/etc/resolv.conf.other", "/etc/resolv.conf"), 0);
       },
       "/etc/resolv.conf was changed by another program", false},
      {"another program rewrites resolv.conf in place",
       [&](pid_t) { std::ofstream("/etc/resolv.conf", std::ios::binary) << theirs; },
       "/etc/resolv.conf was changed by another program", false},
      {"dnsdist hangs", [](pid_t engine) { ASSERT_EQ(kill(engine, SIGSTOP), 0); },
       "dnsdist did not answer 2 checks in a row", true},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    front = world.Front(runner, Remote());
    app = std::make_shared<RecordingApp>(timeline);
    front->SetApp(app);
    const std::size_t lost = agent->Count("protection lost: ");
    auto run = Start();
    WaitForStarted(++runs);
    const pid_t engine = DnsdistPid();
    ASSERT_GT(engine, 0);
    c.lose(engine);
    WaitForEnd(run);
    ExpectEndedWithAnError(app->Events());
    EXPECT_TRUE(agent->WaitForOutput("protection lost: " + c.logged, 5s)) << agent->Output();
    EXPECT_EQ(agent->Count("protection lost: "), lost + 1);
    EXPECT_TRUE(eventually([&] { return !Running(engine); })) << "dnsdist still runs";
    if (c.restored) {
      EXPECT_TRUE(Restored()) << ResolvConf();
    } else {
      EXPECT_EQ(ResolvConf(), theirs);
      std::ofstream("/etc/resolv.conf", std::ios::binary) << kOriginalResolvConf;
    }
  }
}

TEST_F(Agent, ASecondAgentRefusesToStartAndTouchesNothing) {
  auto run = Start();
  WaitForStarted();
  const std::string during = ResolvConf();
  auto second = tavrin::test::RunProcess({AGENT_BINARY, "--socket", "/run/tavrindns-second"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another tavrin-agent is running (it holds /run/tavrin-agent/lock)"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(ResolvConf(), during);
  EXPECT_EQ(getent(kSite), kDohAnswer);
  Stop();
  WaitForEnd(run);
  EXPECT_TRUE(Restored()) << ResolvConf();
}

// The folders are opened once, at the start: put a link in their place
// afterwards and every file of the agent (and of its dnsdist) still lies in
// the folders it checked, while the link's target is neither read nor written.
TEST_F(Agent, AFolderSwappedForALinkAfterTheStartIsNotFollowed) {
  struct Swap {
    std::string folder, held, planted;
  };
  const Swap swaps[] = {
      {"/run/tavrin-agent", "/run/tavrin-agent.held", "/run/tavrin-planted"},
      {"/var/lib/tavrin-agent", "/var/lib/tavrin-agent.held", "/var/lib/tavrin-planted"},
  };
  // What an attacker would have dnsdist and the agent read.
  const std::map<std::string, std::string> planted = {
      {"dnsdist.conf", "os.execute('touch /run/tavrin-pwned')\n"},
      {"state.json", "{\"pid\": 1, \"start\": 0}"},
      {"resolv.conf.ours", "nameserver 10.6.6.6\n"},
      {"resolv.conf.saved", "nameserver 10.6.6.6\n"},
  };
  for (const auto& s : swaps) {
    ASSERT_EQ(mkdir(s.planted.c_str(), 0700), 0);
    for (const auto& [name, bytes] : planted)
      std::ofstream(s.planted + "/" + name, std::ios::binary) << bytes;
    ASSERT_EQ(rename(s.folder.c_str(), s.held.c_str()), 0);
    ASSERT_EQ(symlink(s.planted.c_str(), s.folder.c_str()), 0);
  }
  auto run = Start();
  WaitForStarted();
  EXPECT_EQ(getent(kSite), kDohAnswer);
  // dnsdist's configuration, its record and the saved resolv.conf are where
  // they were checked to be.
  EXPECT_NE(tavrin::test::ReadFile("/run/tavrin-agent.held/dnsdist.conf").find("setLocal("),
            std::string::npos);
  EXPECT_NE(tavrin::test::ReadFile("/run/tavrin-agent.held/state.json").find("\"pid\""),
            std::string::npos);
  EXPECT_EQ(tavrin::test::ReadFile("/var/lib/tavrin-agent.held/resolv.conf.saved"),
            kOriginalResolvConf);
  Stop();
  WaitForEnd(run);
  EXPECT_EQ(app->Events(), (Events{"started", "stopped"}));
  EXPECT_TRUE(Restored()) << ResolvConf();
  EXPECT_NE(access("/run/tavrin-pwned", F_OK), 0);
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.planted);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.planted))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), planted.size()) << testing::PrintToString(names);
    for (const auto& [name, bytes] : planted)
      EXPECT_EQ(tavrin::test::ReadFile(s.planted + "/" + name), bytes) << name;
  }
  // And an agent that starts now finds links, and refuses them.
  agent->Stop();
  auto next = tavrin::test::RunProcess({AGENT_BINARY});
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_NE(next.err.find("/run/tavrin-agent must be a folder of root's with mode 0700; refused"),
            std::string::npos)
      << next.err;
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
}

TEST_F(Agent, ItsFoldersMustBeRootsAloneAndNoLinks) {
  agent->Stop();
  ASSERT_EQ(mkdir("/run/tavrin-open", 0755), 0);
  ASSERT_EQ(chmod("/run/tavrin-open", 0755), 0);
  ASSERT_EQ(mkdir("/run/tavrin-real", 0700), 0);
  ASSERT_EQ(symlink("/run/tavrin-real", "/run/tavrin-link"), 0);
  // Another user's folder, whose records would have the agent "restore" a
  // resolver of theirs: never trusted.
  const std::string theirs = "/var/lib/tavrin-theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  std::ofstream(theirs + "/resolv.conf.ours", std::ios::binary) << ResolvConf();
  std::ofstream(theirs + "/resolv.conf.saved", std::ios::binary) << "nameserver 10.6.6.6\n";
  struct Case {
    std::string option, dir;
  };
  const Case cases[] = {
      {"--runtime-dir", "/run/tavrin-open"},
      {"--state-dir", "/run/tavrin-open"},
      {"--state-dir", "/run/tavrin-link"},
      {"--state-dir", theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.dir);
    auto r = tavrin::test::RunProcess({AGENT_BINARY, c.option, c.dir});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.dir + " must be a folder of root's with mode 0700; refused"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
  }
}

// The resolved way: /etc/resolv.conf links to resolved's stub file, and a
// stand-in of resolved's D-Bus interface owns its name on a bus of the test's
// own (its own configuration, nothing activated), which the agent takes for
// the system bus through DBUS_SYSTEM_BUS_ADDRESS. The stand-in prints every
// call it gets with its arguments.
constexpr const char* kResolvedDir = "/run/systemd/resolve";
constexpr const char* kStub = "/run/systemd/resolve/stub-resolv.conf";
constexpr const char* kStubText =
    "# resolved's stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch tavrin.test\n";
constexpr const char* kUpstreamList = "/run/systemd/resolve/resolv.conf";
constexpr const char* kBusSocket = "/run/tavrin-test-bus";

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tavrin::test::RunProcess(argv).exitCode == 0;
}

struct AgentWithResolved : Agent {
  void SetUp() override {
    if (!SandboxError().empty()) GTEST_SKIP() << SandboxError();
    // The agent makes a dummy link of its own. Where the kernel has no dummy
    // links (this machine's has none) the agent is handed a link the test
    // makes, and only what it asks of resolved is tested, not the link step.
    if (ip({"link", "add", "tavrin-probe", "type", "dummy"})) {
      ip({"link", "del", "tavrin-probe"});
    } else {
      givenLink = "tavrin-given";
      ASSERT_TRUE(ip({"link", "add", givenLink, "type", "bridge"}));
      agentOptions = {"--resolved-link", givenLink};
      std::cerr << "no dummy links in this kernel: the agent is handed the link " << givenLink
                << ", its own link step goes untested\n";
    }
    StartBus();
    if (HasFatalFailure()) return;
    StartStandIn();
    if (HasFatalFailure()) return;
    for (const char* folder : {"/run/systemd", kResolvedDir})
      ASSERT_TRUE(mkdir(folder, 0755) == 0 || errno == EEXIST) << folder;
    std::ofstream(kStub, std::ios::binary) << kStubText;
    std::ofstream(kUpstreamList, std::ios::binary) << "nameserver 127.0.0.2\n";
    PointResolvConfAt(kStub);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + kBusSocket).c_str(), 1);
    Agent::SetUp();
  }

  void TearDown() override {
    Agent::TearDown();
    if (!givenLink.empty()) ip({"link", "del", givenLink});
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void StartBus() {
    const std::string config = dir.Join("bus.conf");
    std::ofstream(config) << "<busconfig>\n"
                             "  <type>system</type>\n"
                             "  <listen>unix:path="
                          << kBusSocket
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    bus = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"});
    ASSERT_TRUE(bus->WaitForOutput(",guid=", 10s)) << bus->Output();
  }
  void StartStandIn(const std::vector<std::string>& extra = {}) {
    standIn.reset();  // its name goes with it
    std::vector<std::string> argv = {RESOLVED_STANDIN_BINARY,
                                     std::string("unix:path=") + kBusSocket};
    argv.insert(argv.end(), extra.begin(), extra.end());
    standIn = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(standIn->WaitForOutput("ready\n", 10s)) << standIn->Output();
  }
  static void PointResolvConfAt(const std::string& target) {
    unlink("/etc/resolv.conf");
    ASSERT_EQ(symlink(target.c_str(), "/etc/resolv.conf"), 0);
  }
  // Still the link to the stub, which still holds its own bytes.
  static bool ResolvConfUntouched() {
    char target[256] = {};
    return readlink("/etc/resolv.conf", target, sizeof target - 1) > 0 &&
           std::string(target) == kStub && ResolvConf() == kStubText;
  }
  // The stand-in's calls, in order.
  Events Calls() const {
    Events out;
    std::string text = standIn->Output();
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = text.substr(at, end - at);
      if (line != "ready") out.push_back(line);
    }
    return out;
  }
  Events CallsSince(std::size_t mark) const {
    Events all = Calls();
    return Events(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }
  // What a start asks of resolved for the link with this index.
  static Events Applied(unsigned index) {
    const std::string i = std::to_string(index);
    return {"SetLinkDNS " + i + " 2:127.0.0.153", "SetLinkDomains " + i + " .:routing",
            "SetLinkDefaultRoute " + i + " true"};
  }
  static Events Reverted(unsigned index) {
    Events out = Applied(index);
    out.push_back("RevertLink " + std::to_string(index));
    return out;
  }
  std::string LinkName() const { return givenLink.empty() ? "tavrin0" : givenLink; }
  // After an end: a handed-in link stays, the agent's own is gone.
  bool LinkAsBefore() const {
    const bool present = if_nametoindex(LinkName().c_str()) != 0;
    return givenLink.empty() ? !present : present;
  }

  std::string givenLink;
  std::unique_ptr<ChildProcess> bus, standIn;
};

TEST_F(AgentWithResolved, AStartSetsTheAgentsLinkAndEveryWayOutRevertsIt) {
  enum class Then { Serves, Gone, RevertsAtItsNextStart };  // the agent, after the end
  struct Case {
    std::string what;
    std::function<void(pid_t engine)> end;
    bool endsTheRun;  // the client's run ends on its own, with an error
    Then then;
  };
  const Case cases[] = {
      {"the client switches protection off", [&](pid_t) { Stop(); }, false, Then::Serves},
      {"dnsdist dies", [](pid_t engine) { ASSERT_EQ(kill(engine, SIGKILL), 0); }, true,
       Then::Serves},
      {"protection lost: dnsdist stops answering",
       [](pid_t engine) { ASSERT_EQ(kill(engine, SIGSTOP), 0); }, true, Then::Serves},
      {"SIGTERM", [&](pid_t) { EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Output(); }, true,
       Then::Gone},
      {"the agent killed outright", [&](pid_t) { agent->Kill(); }, true,
       Then::RevertsAtItsNextStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    front = world.Front(runner, Remote());
    app = std::make_shared<RecordingApp>(timeline);
    front->SetApp(app);
    const std::size_t mark = Calls().size();
    const std::size_t started = agent->Count("info: started");
    auto run = Start();
    WaitForStarted(started + 1);
    const unsigned index = if_nametoindex(LinkName().c_str());
    ASSERT_NE(index, 0u) << "no link " << LinkName();
    EXPECT_EQ(CallsSince(mark), Applied(index)) << standIn->Output();
    EXPECT_TRUE(agent->WaitForOutput("pointing systemd-resolved at 127.0.0.153", 0ms));
    EXPECT_TRUE(ResolvConfUntouched()) << ResolvConf();
    const pid_t engine = DnsdistPid();
    ASSERT_GT(engine, 0);

    c.end(engine);
    WaitForEnd(run);
    if (c.endsTheRun) {
      ExpectEndedWithAnError(app->Events());
    } else {
      EXPECT_EQ(app->Events(), (Events{"started", "stopped"}));
    }
    if (c.then == Then::RevertsAtItsNextStart) {
      // Nobody has reverted anything yet...
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(CallsSince(mark), Applied(index)) << standIn->Output();
      // ...the next start does.
      StartAgent();
      EXPECT_TRUE(agent->WaitForOutput("restoring now", 0ms)) << agent->Output();
    }
    EXPECT_TRUE(eventually([&] { return CallsSince(mark) == Reverted(index); }))
        << standIn->Output();
    EXPECT_TRUE(LinkAsBefore());
    EXPECT_TRUE(ResolvConfUntouched()) << ResolvConf();
    EXPECT_TRUE(eventually([&] { return !Running(engine); })) << "dnsdist still runs";
    if (c.then == Then::Gone) StartAgent();
  }
}

TEST_F(AgentWithResolved, ACallResolvedRefusesFailsTheStartAndIsUndone) {
  StartStandIn({"--fail", "SetLinkDomains"});
  auto reply = tavrin::test::RunProcess({PEER_CLIENT_BINARY, "0", "0", "-", kDoh, kUdp});
  EXPECT_EQ(reply.out,
            "reply OK=false Err=cannot change the system's resolver: SetLinkDomains: "
            "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: refused by the test\n")
      << agent->Output();
  // What was set is taken back before the answer.
  const Events calls = Calls();
  ASSERT_FALSE(calls.empty());
  const std::string index =
      calls[0].substr(calls[0].find(' ') + 1, calls[0].rfind(' ') - calls[0].find(' ') - 1);
  EXPECT_EQ(calls, (Events{"SetLinkDNS " + index + " 2:127.0.0.153",
                           "SetLinkDomains " + index + " .:routing", "RevertLink " + index}));
  if (!givenLink.empty()) {
    EXPECT_EQ(index, std::to_string(if_nametoindex(givenLink.c_str())));
  }
  EXPECT_TRUE(LinkAsBefore());
  EXPECT_TRUE(ResolvConfUntouched()) << ResolvConf();
  // Nothing is left for a later start to undo.
  agent->Stop();
  StartAgent();
  EXPECT_EQ(agent->Count("restoring now"), 0u) << agent->Output();
  EXPECT_EQ(Calls().size(), 3u) << standIn->Output();
}

TEST_F(AgentWithResolved, TheFileWayUnlessResolvedIsInChargeThroughItsStub) {
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string target;  // where /etc/resolv.conf links
  };
  const Case cases[] = {
      {"resolved is not on the bus", [&] { standIn.reset(); }, kStub},
      {"resolv.conf is resolved's list of upstream servers", [&] { StartStandIn(); },
       kUpstreamList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    PointResolvConfAt(c.target);
    const std::string before = ResolvConf();
    front = world.Front(runner, Remote());
    app = std::make_shared<RecordingApp>(timeline);
    front->SetApp(app);
    const std::size_t started = agent->Count("info: started");
    auto run = Start();
    WaitForStarted(started + 1);
    struct stat st {};
    ASSERT_EQ(lstat("/etc/resolv.conf", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ResolvConf().find("nameserver 127.0.0.153\n"), std::string::npos) << ResolvConf();
    EXPECT_EQ(getent(kSite), kDohAnswer);
    Stop();
    WaitForEnd(run);
    EXPECT_TRUE(eventually([&] {
      char target[256] = {};
      return readlink("/etc/resolv.conf", target, sizeof target - 1) > 0 && target == c.target;
    })) << ResolvConf();
    EXPECT_EQ(ResolvConf(), before);
  }
  EXPECT_EQ(agent->Count("pointing systemd-resolved"), 0u) << agent->Output();
  EXPECT_EQ(Calls(), Events{}) << standIn->Output();
}

}  // namespace
}  // namespace tavrin::agent::test
