// tavrin-agent with real engines, in a private network and mount namespace
// (as the agent's tests): how long "start" takes to be answered OK, and a
// warm lookup through the agent's dnsdist against the same DoH query sent
// straight to the DoH stand-in, with and without the TCP_NODELAY preload;
// and how long after dnsdist stops answering (SIGSTOP) the client's
// connection is closed, which ends its run.
//
//   tavrin_bench_agent [starts] [lookups]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/dns_query.h"
#include "agent/sandbox.h"
#include "ctl.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrin::test::ChildProcess;

const std::string kPki = TAVRIN_TEST_PKI_DIR;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::unique_ptr<ChildProcess> dnsmasq(const std::string& address,
                                      const std::vector<std::string>& records) {
  std::vector<std::string> argv = {
      "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
      "--no-resolv",       "--no-hosts",           "--pid-file=",
      "--user=root",       "--bind-interfaces",    "--listen-address=" + address,
      "--port=53",         "--cache-size=0",       "--local=/test/"};
  for (const auto& r : records) argv.push_back("--address=" + r);
  auto p = std::make_unique<ChildProcess>(argv);
  p->WaitForOutput("started, version", 5s);
  return p;
}

// Lookups of one name over UDP to the agent's dnsdist, each timed.
std::vector<double> udpLookups(int n) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.153", &to.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<double> times;
  char buf[1500];
  for (int i = 0; i < n; ++i) {
    std::string q = tavrin::agent::DnsQuery("site.tavrin.test", static_cast<std::uint16_t>(i));
    auto t = Clock::now();
    send(fd, q.data(), q.size(), 0);
    if (recv(fd, buf, sizeof buf, 0) > 0) times.push_back(msSince(t));
  }
  close(fd);
  return times;
}

// The same query as DoH POSTs straight to the stand-in, on one kept connection.
std::vector<double> dohLookups(int n) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
  curl_slist* resolve = curl_slist_append(nullptr, "free-doh.tavrin.test:443:127.0.3.1");
  curl_easy_setopt(curl, CURLOPT_URL, "https://free-doh.tavrin.test/dns-query");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_CAINFO, (kPki + "/ca.pem").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  std::vector<double> times;
  for (int i = 0; i < n + 1; ++i) {
    std::string q = tavrin::agent::DnsQuery("site.tavrin.test", 0);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, q.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(q.size()));
    auto t = Clock::now();
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK &&
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
        i > 0)  // the first one opens the connection
      times.push_back(msSince(t));
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return times;
}

struct Figures {
  double start = 0, lookup = 0;
};

Figures measure(bool nodelay, int starts, int lookups) {
  std::vector<std::string> argv = {AGENT_BINARY, "--ca-file", kPki + "/ca.pem"};
  if (!nodelay) argv.push_back("--no-nodelay");
  ChildProcess agent(argv);
  agent.WaitForOutput("listening ", 10s);
  std::vector<double> startTimes;
  Figures f;
  const ctl::StartRequest request{.DOH = {"https://free-doh.tavrin.test/dns-query"},
                                  .UDP = {"127.0.0.2:53"}};
  for (int i = 0; i < starts; ++i) {
    auto t = Clock::now();
    auto client = ctl::Dial("tavrindns-ctl");
    if (!client) break;
    auto reply = (*client)->Send(tavrin::core::Context(),
                                 ctl::Event{.Name = "start", .Data = request.ToJson()});
    ctl::StartResponse response;
    if (reply) response.FillFrom(*reply);
    if (!response.OK) {
      std::printf("start failed: %s\n%s", response.Err.c_str(), agent.Output().c_str());
      break;
    }
    startTimes.push_back(msSince(t));
    if (i + 1 == starts) {
      udpLookups(20);  // warm: dnsdist's connection to the backend is open
      f.lookup = median(udpLookups(lookups));
    }
    (*client)->Close();
    // The next start waits for this configuration's end.
    const std::size_t ended = i + 1;
    while (agent.Count("the client's connection ended") < ended) std::this_thread::sleep_for(5ms);
  }
  f.start = median(startTimes);
  return f;
}

// A start on a raw connection, dnsdist then stopped: the time until the agent
// closes the connection, each of `runs` times.
std::vector<double> lossToEnd(int runs) {
  ChildProcess agent({AGENT_BINARY, "--ca-file", kPki + "/ca.pem"});
  agent.WaitForOutput("listening ", 10s);
  const std::string start =
      ctl::Event{.Name = "start",
                 .Data = ctl::StartRequest{.DOH = {"https://free-doh.tavrin.test/dns-query"},
                                           .UDP = {"127.0.0.2:53"}}
                             .ToJson()}
          .Bytes();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/tavrindns-ctl");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      break;
    }
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);  // the reply
    const std::string out = agent.Output();
    auto at = out.rfind("dnsdist started (pid ");
    if (n <= 0 ||
        std::string(buf, static_cast<std::size_t>(n)).find("\"OK\":true") == std::string::npos ||
        at == std::string::npos) {
      std::printf("start failed:\n%s", out.c_str());
      close(fd);
      break;
    }
    const pid_t engine = std::stoi(out.substr(at + 21));
    auto t = Clock::now();
    kill(engine, SIGSTOP);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    times.push_back(msSince(t));
    close(fd);
    const std::size_t ended = static_cast<std::size_t>(i) + 1;
    while (agent.Count("restoring the system's resolver") < ended) std::this_thread::sleep_for(5ms);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
  const int lookups = argc > 2 ? std::atoi(argv[2]) : 200;
  if (!tavrin::agent::test::SandboxError().empty()) {
    std::printf("agent benchmark skipped: %s\n", tavrin::agent::test::SandboxError().c_str());
    return 0;
  }
  setenv("XDG_RUNTIME_DIR", "/run/tavrin-test", 1);  // no per-user agent: the system one
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tavrin::test::TempDir dir;
  auto backend = dnsmasq("127.0.1.1", {"/site.tavrin.test/10.1.1.1"});
  auto backup =
      dnsmasq("127.0.0.2", {"/site.tavrin.test/10.2.2.2", "/free-doh.tavrin.test/127.0.3.1"});
  std::ofstream(dir.Join("front.conf"))
      << "setSecurityPollSuffix(\"\")\naddDOHLocal(\"127.0.3.1:443\", \"" << kPki
      << "/server.pem\", \"" << kPki << "/server.key\", \"/dns-query\")\n"
      << "newServer({address=\"127.0.1.1:53\"})\n";
  ChildProcess front(
      {"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", dir.Join("front.conf")});
  front.WaitForOutput("Marking downstream", 10s);

  const double direct = median(dohLookups(lookups));
  const Figures with = measure(true, starts, lookups);
  const Figures without = measure(false, 3, lookups);
  const std::vector<double> loss = lossToEnd(3);
  std::printf("\"start\" to OK through the real agent: median %.1f ms of %d\n", with.start, starts);
  std::printf("lookup, warm, median of %d: DoH straight to the stand-in %.3f ms\n", lookups,
              direct);
  std::printf("  through the agent (TCP_NODELAY preload): %.3f ms, %.2fx the direct DoH query\n",
              with.lookup, direct > 0 ? with.lookup / direct : 0);
  std::printf(
      "  through the agent without the preload:   %.3f ms, %.2fx (Nagle meets delayed ACK)\n",
      without.lookup, direct > 0 ? without.lookup / direct : 0);
  std::printf(
      "dnsdist stopped answering -> the client's connection closed (its run ends): median %.0f "
      "ms of %zu\n",
      median(loss), loss.size());
  curl_global_cleanup();
  return 0;
}
