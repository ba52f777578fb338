#include "http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <thread>

#include "dns/ares_driver.h"
#include "http/peers.h"
#include "http/random.h"
#include "support/http_options.h"
#include "support/http_receiver.h"

namespace tavrin::http {
namespace {

// The test build's resolvers and CA file, as the program passes them.
const Options kHttp = test::BuildHttpOptions();

using namespace std::chrono_literals;
using test::Nginx;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Doc {
  std::string name;
};

core::Result<void> FromJson(const nlohmann::json& value, Doc& out) {
  if (!value.is_object()) return core::Fail("not an object");
  if (auto it = value.find("name"); it != value.end() && it->is_string()) out.name = *it;
  return {};
}

std::string errorOf(const core::Result<std::string>& r) {
  return r ? "<no error, got " + *r + ">" : r.error().Message();
}

// Cases that need no name resolution: numeric hosts and a plain HTTP server.
TEST(HttpCallTest, JsonCallDecodesTheFirstValueOnly) {
  test::HttpReceiver server;
  server.SetResponse(200, {}, R"({"name":"a"} {"name":"b"} trailing garbage)");
  auto doc = JsonHttpCall<Doc>(kHttp, core::Context::Background(), server.Url("/doc"), 0s);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->name, "a");
}

TEST(HttpCallTest, ErrorTexts) {
  test::HttpReceiver server;
  const auto ctx = core::Context::Background();

  server.SetResponse(503, {}, "down");
  EXPECT_EQ(errorOf(StringHttpCall(kHttp, ctx, server.Url("/"), 0s)),
            "bad status: 503 (503 Service Unavailable)");

  server.SetResponse(200, {}, "<html>not json</html>");
  auto doc = JsonHttpCall<Doc>(kHttp, ctx, server.Url("/"), 0s);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().Message(), StartsWith("error unmarshall response body: "));

  server.SetResponse(200, {}, "");
  doc = JsonHttpCall<Doc>(kHttp, ctx, server.Url("/"), 0s);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "error unmarshall response body: EOF");
  EXPECT_TRUE(core::Is(doc.error(), core::Eof()));

  EXPECT_THAT(errorOf(StringHttpCall(kHttp, ctx, "http://[::1", 0s)),
              StartsWith("error creating request: "));
  EXPECT_EQ(
      errorOf(StringHttpCall(kHttp, ctx, "ftp://127.0.0.1/x", 0s)),
      "error calling endpoint: Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  auto refused = StringHttpCall(
      kHttp, ctx, "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/", 0s);
  EXPECT_THAT(errorOf(refused), StartsWith("error calling endpoint: Get \"http://127.0.0.1:"));
}

TEST(HttpCallTest, ErrorsCarryNoQueryOrUserPart) {
  const std::string url =
      "http://alice:hunter2@127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) +
      "/update?token=s3cret";
  std::string message = errorOf(StringHttpCall(kHttp, core::Context::Background(), url, 0s));
  EXPECT_THAT(message, StartsWith("error calling endpoint: "));
  EXPECT_THAT(message, Not(HasSubstr("hunter2")));
  EXPECT_THAT(message, Not(HasSubstr("alice")));
  EXPECT_THAT(message, Not(HasSubstr("s3cret")));
}

TEST(HttpCallTest, CancellationEndsAWaitingRequestPromptly) {
  test::HttpReceiver server;
  server.SetHang(true);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    server.WaitForRequests(1, 5s);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = StringHttpCall(kHttp, ctx, server.Url("/"), 0s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), StartsWith("error calling endpoint: "));
  EXPECT_TRUE(core::Is(result.error(), core::Canceled())) << result.error().Message();
  EXPECT_LT(elapsed, 2s);  // far from the 5 s limit
}

TEST(HttpCallTest, CancellationEndsALookupNobodyAnswers) {
  // Nothing listens on 127.0.0.4:53: the exchange would wait for its retries.
  Resolver resolver({"127.0.0.4", "127.0.0.5"});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = resolver.LookupHost(ctx, "nobody.test");
  auto elapsed = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::Is(result.error(), core::Canceled())) << result.error().Message();
  EXPECT_LT(elapsed, 2s);
}

TEST(HttpCallTest, NumericHostsNeedNoLookup) {
  Resolver resolver({"127.0.0.4"});  // would never answer
  const auto ctx = core::Context::Background();
  for (const char* host : {"127.0.0.1", "::1", "[::1]"}) {
    auto addrs = resolver.LookupHost(ctx, host);
    ASSERT_TRUE(addrs) << host << ": " << addrs.error().Message();
    EXPECT_EQ(*addrs,
              std::vector<std::string>{std::string(host) == "127.0.0.1" ? "127.0.0.1" : "::1"});
  }
  Transport transport(std::make_shared<Resolver>(resolver), "");
  EXPECT_EQ(transport.DialAddress(ctx, "[::1]:443").value_or("?"), "[::1]:443");
  EXPECT_EQ(transport.DialAddress(ctx, "127.0.0.1:80").value_or("?"), "127.0.0.1:80");
  EXPECT_FALSE(transport.DialAddress(ctx, "127.0.0.1"));  // no port
}

// Cases against dnsmasq as the two resolvers and nginx with TLS and HTTP/2.
class PeersTest : public ::testing::Test {
 protected:
  test::DnsPeers dns_;
  Nginx nginx_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(PeersTest, NameResolvedByOurServersAndSpokenToInHttp2) {
  auto body = StringHttpCall(kHttp, ctx_, Nginx::Url("h2.tavrin.test", "/ok"), 0s);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello");
  EXPECT_TRUE(dns_.WaitForQueries("h2.tavrin.test", 1, 5s));
  ASSERT_TRUE(nginx_.WaitForRequests(1, 2s));
  EXPECT_THAT(nginx_.AccessLog()[0], HasSubstr(" HTTP/2.0 h2.tavrin.test /ok 200"));
}

TEST_F(PeersTest, BadStatusCarriesTheFullStatusTextOverHttp2) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/empty", "bad status: 204 (204 No Content)"},
      {"/missing", "bad status: 404 (404 Not Found)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(StringHttpCall(kHttp, ctx_, Nginx::Url("h2.tavrin.test", c.path), 0s)),
              c.want);
}

TEST_F(PeersTest, IpV6OnlyNameIsDialledInBrackets) {
  Transport transport(GetResolver(kHttp), kHttp.CaBundle);
  EXPECT_EQ(transport.DialAddress(ctx_, "v6.test:8443").value_or("?"), "[::1]:8443");
  auto body = StringHttpCall(kHttp, ctx_, Nginx::Url("v6.test", "/ok"), 0s);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello");
}

TEST_F(PeersTest, NameWithoutAddressFailsTheCall) {
  EXPECT_EQ(errorOf(StringHttpCall(kHttp, ctx_, Nginx::Url("none.test", "/ok"), 0s)),
            "error calling endpoint: Get \"https://none.test:8443/ok\": dial tcp: no IP addresses "
            "found for none.test");
}

TEST_F(PeersTest, TwoCallsOpenTwoConnections) {
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(StringHttpCall(kHttp, ctx_, Nginx::Url("h2.tavrin.test", "/ok"), 0s));
  ASSERT_TRUE(nginx_.WaitForRequests(2, 2s));
  // Only this test's requests: under Wine the peers serve the whole run, and
  // a program another suite starts may fetch from them meanwhile.
  std::set<std::string> connections;
  for (const std::string& line : nginx_.AccessLog())
    if (line.find(" h2.tavrin.test /ok ") != std::string::npos)
      connections.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(connections.size(), 2u);
}

TEST_F(PeersTest, ExchangesGoToBothServers) {
  Resolver resolver = *GetResolver(kHttp);
  for (int i = 0; i < 30; ++i) {
    auto addrs = resolver.LookupHost(ctx_, "spread.tavrin.test");
    ASSERT_TRUE(addrs) << addrs.error().Message();
    EXPECT_EQ(*addrs, std::vector<std::string>{"127.0.0.1"});
  }
  // 60 exchanges (A and AAAA per lookup): all on one server would be a fault.
  ASSERT_TRUE(dns_.WaitForQueries("spread.tavrin.test", 60, 5s))
      << dns_.QueriesFor("spread.tavrin.test");
  EXPECT_GT(dns_.Queries(0), 0u);
  EXPECT_GT(dns_.Queries(1), 0u);
}

sockaddr_in dnsServer(const char* ip) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ares_inet_pton(AF_INET, ip, &addr.sin_addr);
  return addr;
}

// One server of the pair unreachable: nothing listens on its port, so a
// datagram sent there comes back as ICMP "port unreachable". Windows then
// fails the socket's next receive with WSAECONNRESET unless the resolver's
// socket is told not to, and that receive is the one that waits for the other
// server's answer. Linux, and Wine on it, do not report the ICMP on an
// unconnected socket: there this shows only that the answer arrives.
TEST_F(PeersTest, AnAnswerArrivesAfterADatagramToAnUnreachableServer) {
  dns::Init();
  dns::Exchange exchange({dnsServer("127.0.0.2")}, RandomIndex);
  const ares_socket_functions& functions = dns::ExchangeSocketFunctions();
  const ares_socket_t s = functions.asocket(AF_INET, SOCK_DGRAM, 0, &exchange);
  ASSERT_NE(s, ARES_SOCKET_BAD);
  // A query for half.tavrin.test (A), first to the closed port, then to dnsmasq.
  const char query[] =
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x04half\x06tavrin\x04test\x00\x00\x01\x00\x01";
  for (const char* ip : {"127.0.0.4", "127.0.0.2"}) {
    const sockaddr_in to = dnsServer(ip);
    ASSERT_EQ(
        sendto(s, query, sizeof(query) - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
        static_cast<int>(sizeof(query) - 1))
        << ip;
    std::this_thread::sleep_for(50ms);  // the ICMP is back before the next datagram
  }
  char answer[512];
  long got = -1;
  int error = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    sockaddr_in from{};
    ares_socklen_t fromLen = sizeof(from);
    got = functions.arecvfrom(s, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from),
                              &fromLen, &exchange);
#ifdef _WIN32
    error = got < 0 ? WSAGetLastError() : 0;
    if (got < 0 && error == WSAEWOULDBLOCK) continue;
#else
    error = got < 0 ? errno : 0;
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) continue;
#endif
    break;
  }
  functions.aclose(s, &exchange);
  ASSERT_GT(got, 12) << "receive failed with system error " << error;
  EXPECT_EQ(std::string(answer, 2), "\x12\x34");
}

TEST_F(PeersTest, RedirectTargetIsResolvedThroughOurServers) {
  auto body = StringHttpCall(kHttp, ctx_, Nginx::Url("start.tavrin.test", "/hop"), 0s);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello");
  EXPECT_TRUE(dns_.WaitForQueries("target.tavrin.test", 1, 5s));

  EXPECT_EQ(errorOf(StringHttpCall(kHttp, ctx_, Nginx::Url("h2.tavrin.test", "/loop"), 0s)),
            "error calling endpoint: Get \"https://h2.tavrin.test:8443/loop\": stopped after 10 "
            "redirects");
}

TEST_F(PeersTest, SlowServerHitsTheDefaultLimit) {
  test::HttpReceiver slow;
  slow.SetDelay(9s);
  const std::string url = "http://slow.tavrin.test:" + std::to_string(slow.Port()) + "/";
  auto started = std::chrono::steady_clock::now();
  auto result = StringHttpCall(kHttp, ctx_, url, 0s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(errorOf(result), StartsWith("error calling endpoint: "));
  EXPECT_TRUE(!result && core::Is(result.error(), core::DeadlineExceeded()));
  EXPECT_GE(elapsed, 4500ms);  // the limit is 5 s, not less
  EXPECT_LT(elapsed, 8s);      // and the server's answer was not awaited
  slow.Stop();
}

}  // namespace
}  // namespace tavrin::http
