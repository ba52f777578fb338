#include "telemetry/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_receiver.h"
#include "support/sockets.h"

namespace tavrin::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpReceiver;

constexpr char kPath[] = "/api/42/envelope/";
constexpr char kAuth[] = "Sentry sentry_version=7, sentry_key=public, sentry_client=tavrin/1.2";
constexpr char kUserAgent[] = "tavrin/1.2";

TransportOptions OptionsFor(const std::string& url) {
  TransportOptions options;
  options.url = url;
  options.authHeader = kAuth;
  options.userAgent = kUserAgent;
  options.sendTimeout = 60s;  // tests that rely on a timeout shorten it
  return options;
}

std::vector<std::string> Bodies(const HttpReceiver& server) {
  std::vector<std::string> bodies;
  for (const auto& request : server.Requests()) bodies.push_back(request.body);
  return bodies;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportOptions Options() const { return OptionsFor(server_.Url(kPath)); }

  HttpReceiver server_;
};

TEST_F(TransportTest, PostsEachEnvelopeWithItsHeadersInOrder) {
  std::string binary(200'000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  const std::vector<OutgoingEnvelope> envelopes = {
      {"error", "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n{\"type\":\"event\"}\n{}\n"},
      {"transaction", binary},  // large, with every byte value
      {"log_item", "{}\n{\"type\":\"log\"}\n{\"items\":[]}"},
  };
  HttpTransport transport(Options());
  for (const auto& envelope : envelopes) EXPECT_TRUE(transport.Send(envelope));

  ASSERT_TRUE(transport.Flush(10s));
  // Flush returned only after delivery, so everything has arrived by now.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), envelopes.size());
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    SCOPED_TRACE(envelopes[i].category);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, kPath);
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_EQ(requests[i].Header("X-Sentry-Auth"), kAuth);
    EXPECT_EQ(requests[i].Header("User-Agent"), kUserAgent);
    EXPECT_TRUE(requests[i].body == envelopes[i].body)
        << "body of " << requests[i].body.size() << " bytes differs";
  }
  EXPECT_EQ(transport.Dropped(), 0u);
}

TEST_F(TransportTest, FlushOnAnIdleTransportReturnsTrueAtOnce) {
  HttpTransport transport(Options());
  EXPECT_TRUE(transport.Flush(0ns));
  ASSERT_TRUE(transport.Send({"error", "x"}));
  ASSERT_TRUE(transport.Flush(10s));
  EXPECT_TRUE(transport.Flush(0ns));
}

struct RateLimitCase {
  const char* name;
  int status;
  std::map<std::string, std::string> headers;
  std::set<std::string> limited;  // of the probed categories
};

TEST(TransportRateLimitTest, ResponsesLimitTheNamedCategories) {
  const std::set<std::string> all = {"error", "transaction", "log_item"};
  const std::vector<RateLimitCase> cases = {
      {"one category", 200, {{"X-Sentry-Rate-Limits", "60:error:key"}}, {"error"}},
      {"no categories means all", 200, {{"X-Sentry-Rate-Limits", "60::organization"}}, all},
      {"two categories",
       200,
       {{"X-Sentry-Rate-Limits", "60:error;transaction:key"}},
       {"error", "transaction"}},
      {"several quotas with reason and namespaces",
       200,
       {{"X-Sentry-Rate-Limits", "60:error:key:quota_exceeded, 60:log_item:organization:spike:ns"}},
       {"error", "log_item"}},
      {"a malformed quota is skipped",
       200,
       {{"X-Sentry-Rate-Limits", "soon:transaction:key,60:error:key"}},
       {"error"}},
      {"header name in lower case",
       200,
       {{"x-sentry-rate-limits", "60:transaction:key"}},
       {"transaction"}},
      {"any status carries quotas",
       500,
       {{"X-Sentry-Rate-Limits", "60:log_item:key"}},
       {"log_item"}},
      {"zero seconds limits nothing", 200, {{"X-Sentry-Rate-Limits", "0:error:key"}}, {}},
      {"429 with Retry-After", 429, {{"Retry-After", "60"}}, all},
      {"429 without Retry-After defaults to a limit", 429, {}, all},
      {"429 with an unparseable Retry-After", 429, {{"Retry-After", "soon"}}, all},
      {"quotas take precedence over Retry-After",
       429,
       {{"Retry-After", "60"}, {"X-Sentry-Rate-Limits", "60:transaction:key"}},
       {"transaction"}},
      {"Retry-After outside a 429 is ignored", 503, {{"Retry-After", "60"}}, {}},
      {"a plain 200 limits nothing", 200, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver server;
    server.SetResponse(c.status, c.headers);
    HttpTransport transport(OptionsFor(server.Url(kPath)));
    ASSERT_TRUE(transport.Send({"error", "first"}));
    ASSERT_TRUE(transport.Flush(10s));

    std::vector<std::string> expected = {"first"};
    for (const std::string category : {"error", "transaction", "log_item"}) {
      const bool limited = c.limited.contains(category);
      EXPECT_EQ(transport.Send({category, category}), !limited) << category;
      if (!limited) expected.push_back(category);
    }
    ASSERT_TRUE(transport.Flush(10s));
    EXPECT_EQ(Bodies(server), expected);
    EXPECT_EQ(transport.Dropped(), c.limited.size());
  }
}

TEST_F(TransportTest, FractionalRateLimitExpires) {
  server_.SetResponse(200, {{"X-Sentry-Rate-Limits", "0.9:error:key"}});
  HttpTransport transport(Options());
  ASSERT_TRUE(transport.Send({"error", "first"}));
  ASSERT_TRUE(transport.Flush(10s));
  server_.SetResponse(200);

  // Still within 0.9 s: a limit truncated to whole seconds would be over already.
  EXPECT_FALSE(transport.Send({"error", "limited"}));
  EXPECT_TRUE(transport.Send({"transaction", "other category"}));

  bool accepted = false;
  for (const auto deadline = Clock::now() + 5s; !accepted && Clock::now() < deadline;) {
    accepted = transport.Send({"error", "after"});
    if (!accepted) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(accepted) << "the limit did not end";
  ASSERT_TRUE(transport.Flush(10s));
  EXPECT_EQ(Bodies(server_), (std::vector<std::string>{"first", "other category", "after"}));
}

TEST_F(TransportTest, TheLaterEndOfTwoLimitsWins) {
  HttpTransport transport(Options());
  server_.SetResponse(200, {{"X-Sentry-Rate-Limits", "60:error:key,0.01:transaction:key"}});
  ASSERT_TRUE(transport.Send({"log_item", "a"}));
  ASSERT_TRUE(transport.Flush(10s));
  server_.SetResponse(200, {{"X-Sentry-Rate-Limits", "0.01:error:key,60:transaction:key"}});
  ASSERT_TRUE(transport.Send({"log_item", "b"}));
  ASSERT_TRUE(transport.Flush(10s));

  // Long past the 10 ms limits: only the 60 s ends may remain.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(transport.Send({"error", "shortened"}));
  EXPECT_FALSE(transport.Send({"transaction", "not extended"}));
  EXPECT_TRUE(transport.Send({"log_item", "c"}));
}

TEST_F(TransportTest, LimitArrivingWhileQueuedDropsTheEnvelope) {
  // The first reply, carrying the limit, comes late so that the next
  // envelopes are queued before it.
  server_.SetResponse(200, {{"X-Sentry-Rate-Limits", "60:error:key"}});
  server_.SetDelay(1s);
  HttpTransport transport(Options());
  ASSERT_TRUE(transport.Send({"transaction", "first"}));
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  server_.SetDelay(0ms);
  EXPECT_TRUE(transport.Send({"error", "queued before the limit"}));
  EXPECT_TRUE(transport.Send({"transaction", "second"}));

  ASSERT_TRUE(transport.Flush(10s));
  EXPECT_EQ(Bodies(server_), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(transport.Dropped(), 1u);
}

TEST_F(TransportTest, FullQueueDropsAndCounts) {
  constexpr std::size_t kExtra = 2;
  server_.SetHang(true);
  auto options = Options();
  options.queueSize = 3;
  HttpTransport transport(options);
  ASSERT_TRUE(transport.Send({"error", "in flight"}));
  // Once the server has it, the worker holds it and the queue is empty.
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));

  for (std::size_t i = 0; i < options.queueSize + kExtra; ++i) {
    EXPECT_EQ(transport.Send({"error", "queued"}), i < options.queueSize) << "envelope " << i;
  }
  EXPECT_EQ(transport.Dropped(), kExtra);

  transport.Close();
  // Closing drops what was still queued.
  EXPECT_EQ(transport.Dropped(), kExtra + options.queueSize);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(TransportTest, FlushGivesUpAgainstAHungServer) {
  server_.SetHang(true);
  HttpTransport transport(Options());
  ASSERT_TRUE(transport.Send({"error", "never answered"}));

  const auto start = Clock::now();
  EXPECT_FALSE(transport.Flush(300ms));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
}

TEST_F(TransportTest, FlushDoesNotWaitForEnvelopesSentAfterItStarted) {
  // The first envelope takes 2 s; one sent meanwhile hangs forever.
  server_.SetDelay(2s);
  HttpTransport transport(Options());
  ASSERT_TRUE(transport.Send({"error", "earlier"}));
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  server_.SetDelay(0ms);
  server_.SetHang(true);

  std::atomic<bool> lateAccepted = false;
  std::thread late([&] {
    // Well inside the Flush below, which waits for the slow first reply.
    std::this_thread::sleep_for(500ms);
    lateAccepted = transport.Send({"error", "later"});
  });
  const bool flushed = transport.Flush(10s);
  late.join();

  ASSERT_TRUE(lateAccepted);
  EXPECT_TRUE(flushed);
  // The later envelope was still pending: it reaches the hung server only now.
  EXPECT_TRUE(server_.WaitForRequests(2, 5s));
}

TEST_F(TransportTest, SendTimeoutEndsABlackHoledRequest) {
  server_.SetHang(true);
  auto options = Options();
  options.sendTimeout = 300ms;
  HttpTransport transport(options);
  ASSERT_TRUE(transport.Send({"error", "a"}));
  ASSERT_TRUE(transport.Send({"error", "b"}));

  // Each request gives up after its timeout, so the second follows the first.
  EXPECT_TRUE(transport.Flush(10s));
  EXPECT_EQ(Bodies(server_), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(transport.Dropped(), 0u);
}

TEST_F(TransportTest, CloseAbandonsAHungRequestAndWakesFlush) {
  server_.SetHang(true);
  HttpTransport transport(Options());  // 60 s send timeout
  ASSERT_TRUE(transport.Send({"error", "in flight"}));
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  ASSERT_TRUE(transport.Send({"error", "queued"}));

  bool flushed = false;
  Clock::time_point flushEnd;
  std::thread flusher([&] {
    flushed = transport.Flush(60s);
    flushEnd = Clock::now();
  });
  std::this_thread::sleep_for(200ms);  // lets the flusher start waiting

  const auto start = Clock::now();
  // Two concurrent Close()s: both must return, neither may join twice.
  std::thread otherCloser([&] { transport.Close(); });
  transport.Close();
  const auto closeElapsed = Clock::now() - start;
  otherCloser.join();
  flusher.join();

  EXPECT_LT(closeElapsed, 5s);
  EXPECT_LT(flushEnd - start, 5s);
  EXPECT_TRUE(flushed);  // everything accepted is handled: abandoned or dropped
  EXPECT_EQ(transport.Dropped(), 1u);
  transport.Close();
  EXPECT_FALSE(transport.Send({"error", "late"}));
}

TEST_F(TransportTest, SendAfterCloseIsDropped) {
  HttpTransport transport(Options());
  transport.Close();
  EXPECT_FALSE(transport.Send({"error", "late"}));
  EXPECT_EQ(transport.Dropped(), 1u);
  EXPECT_TRUE(transport.Flush(0ns));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(TransportDeadServerTest, RefusedConnectionsAreGivenUpQuickly) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + std::string(kPath);
  HttpTransport transport(OptionsFor(url));  // 60 s send timeout
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(transport.Send({"error", "lost"}));

  const auto start = Clock::now();
  EXPECT_TRUE(transport.Flush(30s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(transport.Dropped(), 0u);  // given up, not dropped
  // A network error sets no limit.
  EXPECT_TRUE(transport.Send({"error", "next"}));
  EXPECT_TRUE(transport.Flush(30s));
}

// libcurl never sends chunked bodies to the receiver, so it is driven by hand here.
TEST(HttpReceiverTest, DecodesChunkedBodiesAndServesPipelinedRequests) {
  HttpReceiver server;
  server.SetResponse(201, {{"X-Test", "yes"}}, "ok");

  const test::sockets::Socket s = test::sockets::Tcp(/*nonBlocking=*/false);
  ASSERT_NE(s, test::sockets::kNone);
  const auto fd = static_cast<decltype(socket(0, 0, 0))>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string requests =
      "POST /a?x=1 HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nTrailer: t\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_EQ(test::sockets::Send(s, requests.data(), requests.size()),
            static_cast<std::int64_t>(requests.size()));

  const std::string reply = "HTTP/1.1 201 Created\r\nX-Test: yes\r\nContent-Length: 2\r\n\r\nok";
  std::string received;
  char buf[4096];
  while (received.size() < 2 * reply.size()) {
    pollfd ready{};
    ready.fd = fd;
    ready.events = POLLIN;
    if (test::sockets::Poll(&ready, 1, 5000) <= 0) break;
    const auto n = test::sockets::Receive(s, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  test::sockets::Close(s);
  EXPECT_EQ(received, reply + reply);

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/a?x=1");
  EXPECT_EQ(got[0].body, "hello, world");
  EXPECT_EQ(got[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].path, "/b");
  EXPECT_EQ(got[1].body, "abc");
}

}  // namespace
}  // namespace tavrin::telemetry
