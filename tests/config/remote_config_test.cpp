#include "config/remote_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/gofmt.h"
#include "http/http.h"
#include "http/peers.h"
#include "log/log.h"
#include "log/memory_writer.h"
#include "support/http_options.h"
#include "support/http_receiver.h"

namespace tavrin::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const http::Options kHttp = test::BuildHttpOptions();

core::Result<RemoteConfigType> parse(std::string_view text) {
  RemoteConfigType record;
  if (auto r = FromJson(nlohmann::json::parse(text), record); !r) return core::Fail(r.error());
  return record;
}

TEST(RemoteDocument, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  auto doc = parse(R"({
    "CURRENT_VERSION": "1.2.0", "Min_Version": "1.0.0", "free_dns": ["https://a/dns", "https://b/dns"],
    "pro_dns_UDP": ["1.2.3.4"], "current_ip_link": "https://ip.test/", "unknown": {"x": [1]},
    "version": {"Windows": {"all": {"current_version": "9", "min_version": "8"}, "amd64": null},
                "android": {"current_version": "3", "min_version": "2"}}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->CurrentVersion, "1.2.0");
  EXPECT_EQ(doc->MinVersion, "1.0.0");
  EXPECT_EQ(doc->FreeDns, (std::vector<std::string>{"https://a/dns", "https://b/dns"}));
  EXPECT_EQ(doc->ProDnsBackup, std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(doc->MyIpEndpoint, "https://ip.test/");
  // Missing keys stay empty: no paid-mode DoH list at all.
  EXPECT_TRUE(doc->ProDns.empty());
  EXPECT_TRUE(doc->UpdateLink.empty());
  EXPECT_EQ(
      core::PlusV(*doc),
      "{CurrentVersion:1.2.0 MinVersion:1.0.0 UpdateLink: BannerImageUrl: BannerLink: "
      "DynamicIpGuideLink: TicketingLink: PurchaseLink: DonationLink: "
      "FreeDns:[https://a/dns https://b/dns] FreeDnsBackup:[] ProDns:[] ProDnsBackup:[1.2.3.4] "
      "MyIpEndpoint:https://ip.test/ Version:{Windows:{All:&{CurrentVersion:9 MinVersion:8} "
      "Amd64:<nil> Arm64:<nil> I386:<nil> Arm:<nil>} Linux:{All:<nil> Amd64:<nil> Arm64:<nil> "
      "I386:<nil> Arm:<nil>} Darwin:{All:<nil> Amd64:<nil> Arm64:<nil> I386:<nil> Arm:<nil>} "
      "Android:{CurrentVersion:3 MinVersion:2}}}");
}

TEST(RemoteDocument, AValueOfTheWrongTypeFailsTheWholeDocument) {
  for (const char* text : {
           R"({"current_version": 1})",
           R"({"free_dns": "https://a/dns"})",
           R"({"pro_dns": ["ok", 2]})",
           R"({"version": {"windows": {"amd64": "1.0"}}})",
           R"({"version": {"android": []}})",
           R"([1, 2])",
       }) {
    auto doc = parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_THAT(doc.error().Message(), HasSubstr("cannot unmarshal")) << text;
  }
}

// The error, which the fetch logs, names the first wrong value as the reader
// meets them: texts, then lists, then the version tables.
TEST(RemoteDocument, TheErrorNamesTheFirstWrongValue) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"current_version": 1})",
       "json: cannot unmarshal number into field RemoteConfigType.current_version of type string"},
      {R"({"pro_dns": ["ok", 2]})",
       "json: cannot unmarshal number into field RemoteConfigType.pro_dns of type string"},
      {R"({"version": []})",
       "json: cannot unmarshal array into field RemoteConfigType.version of type Version"},
      {R"({"version": {"linux": 1}})",
       "json: cannot unmarshal number into field Version.linux of type OSVersion"},
      {R"({"version": {"windows": {"amd64": "1.0"}}})",
       "json: cannot unmarshal string into field OSVersion.amd64 of type VersionEntry"},
      {R"({"version": {"android": {"min_version": false}}})",
       "json: cannot unmarshal bool into field VersionEntry.min_version of type string"},
      {R"([1, 2])", "json: cannot unmarshal array into field RemoteConfigType of type object"},
      {R"({"version": 3, "free_dns": 1, "current_ip_link": 2})",
       "json: cannot unmarshal number into field RemoteConfigType.current_ip_link of type string"},
      {R"({"version": 3, "free_dns_udp": {}})",
       "json: cannot unmarshal object into field RemoteConfigType.free_dns_udp of type []string"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().Message(), c.error) << c.text;
  }
}

TEST(RemoteDocument, OnlyTheFirstValueOfTheBodyIsRead) {
  test::HttpReceiver server;
  server.SetResponse(200, {}, R"({"pro_dns": ["https://p/dns"]} {"pro_dns": 5} not json at all)");
  auto doc = http::JsonHttpCall<RemoteConfigType>(kHttp, core::Context::Background(),
                                                  server.Url("/c.json"), 0s);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->ProDns, std::vector<std::string>{"https://p/dns"});

  server.SetResponse(200, {}, R"({"pro_dns": {}})");
  doc = http::JsonHttpCall<RemoteConfigType>(kHttp, core::Context::Background(),
                                             server.Url("/c.json"), 0s);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().Message(), ::testing::StartsWith("error unmarshall response body: "));
}

TEST(RemoteDocument, VersionForPlatform) {
  auto doc = parse(R"({"version": {
      "windows": {"all": {"current_version": "w-all"}, "amd64": null, "arm64": {"current_version": "w-arm64"},
                  "i386": {"current_version": "w-386"}},
      "linux": {"all": {"current_version": "l-all"}, "arm": {"current_version": "l-arm"}},
      "darwin": {"all": {"current_version": "d-all"}, "arm64": {"current_version": "d-arm64"}},
      "android": {"current_version": "a"}}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  struct Case {
    const char* os;
    const char* arch;
    const char* want;  // nullptr: no entry
  } cases[] = {
      {"windows", "amd64", nullptr},  // null entry: no fall-back to "all"
      {"windows", "arm64", "w-arm64"}, {"windows", "386", "w-386"},    {"windows", "arm", "w-all"},
      {"linux", "arm", "l-arm"},       {"linux", "amd64", nullptr},  // absent key of its own
      {"linux", "riscv64", "l-all"},   {"darwin", "arm64", "d-arm64"}, {"darwin", "386", "d-all"},
      {"android", "anything", "a"},    {"plan9", "amd64", nullptr},
  };
  for (const auto& c : cases) {
    const VersionEntry* got = doc->Version.GetVersionForPlatform(c.os, c.arch);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.os << "/" << c.arch;
    } else {
      ASSERT_NE(got, nullptr) << c.os << "/" << c.arch;
      EXPECT_EQ(got->CurrentVersion, c.want) << c.os << "/" << c.arch;
    }
  }
}

// A made-up clock that only the fetch's sleeps move.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> waits;

  void install(RemoteFetch& fetch) {
    fetch.now = [this] { return now; };
    fetch.sleep = [this](const core::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      now += d;
    };
  }
};

TEST(RemoteFetchBackOff, WaitsGrowByHalfAgainUpToThirtySecondsWithinTheirSpread) {
  struct Case {
    double random;  // 0: half the base, 0.5: the base, ~1: one and a half times
    double factor;
  } cases[] = {{0.5, 1.0}, {0.0, 0.5}, {0.999999, 1.5}};
  for (const auto& c : cases) {
    FakeClock clock;
    RemoteFetch fetch;
    clock.install(fetch);
    fetch.random = [&] { return c.random; };
    int attempts = 0;
    fetch.attempt = [&](const core::Context&) -> core::Result<RemoteConfigType> {
      if (++attempts < 14) return core::Fail("bad status: 404 (404 Not Found)");
      RemoteConfigType record;
      record.CurrentVersion = "ok";
      return record;
    };
    log::Logger logger;
    auto got = mustGetRemoteConfig(core::Context::Background(), fetch, logger);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->CurrentVersion, "ok");
    ASSERT_EQ(clock.waits.size(), 13u);
    const double bases[] = {
        0.5,        0.75,         1.125,         1.6875,         2.53125, 3.796875, 5.6953125,
        8.54296875, 12.814453125, 19.2216796875, 28.83251953125, 30,      30};
    for (std::size_t i = 0; i < 13; ++i) {
      const double seconds = std::chrono::duration<double>(clock.waits[i]).count();
      EXPECT_NEAR(seconds, bases[i] * c.factor, 1e-3) << "wait " << i << " random " << c.random;
    }
  }
}

// A made-up fetch against a server that answers 404, on the made-up clock:
// what it tried, and when.
struct FailingFetch {
  test::HttpReceiver server;
  FakeClock clock;
  RemoteFetch fetch;
  int attempts = 0;
  bool late = false;     // an attempt came within 30 s of the budget's end
  bool overran = false;  // an attempt came past the budget

  FailingFetch() {
    server.SetResponse(404, {}, "not here");
    clock.install(fetch);
    fetch.random = [] { return 0.5; };
    const auto first = clock.now;
    fetch.attempt = [this, first](const core::Context& ctx) {
      ++attempts;
      // With 30 s waits, the last attempt comes within 30 s of the budget's end.
      late = late || clock.now - first > kRemoteBudget - 30s;
      overran = overran || clock.now - first > kRemoteBudget;
      return http::JsonHttpCall<RemoteConfigType>(kHttp, ctx, server.Url("/client.json"), 0s);
    };
  }
};

// The program then ends with code 2, after main's panic record.
TEST(RemoteFetchBackOff, GivesUpAfterFifteenMinutesWithTheLastError) {
  auto sink = std::make_shared<test::MemoryWriter>();
  log::Logger logger;
  logger.SetOutputs({sink});
  FailingFetch f;
  auto got = mustGetRemoteConfig(core::Context::Background(), f.fetch, logger);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bad status: 404 (404 Not Found)");
  EXPECT_TRUE(f.late);
  EXPECT_FALSE(f.overran);
  EXPECT_THAT(sink->All(), HasSubstr("level=error msg=\"failed to get remote config. retrying...\" "
                                     "at=\"mustGetRemoteCfg()\" "
                                     "error=\"bad status: 404 (404 Not Found)\" module=config\n"));
  // Giving up is the program's to say, at the panic level.
  EXPECT_THAT(sink->All(), Not(HasSubstr("level=panic")));
}

// The object a run of the program holds: once its fetch gives up, readers
// get the error, the hook runs once, and nothing is fetched again.
TEST(RemoteConfigObject, AGivenUpFetchIsEveryReadersErrorAndRunsTheHook) {
  FailingFetch f;
  std::mutex mu;
  std::condition_variable cv;
  int hooked = 0;
  log::Logger logger;
  RemoteConfig remote(f.fetch, logger);
  remote.OnGivenUp([&] {
    std::lock_guard lock(mu);
    ++hooked;
    cv.notify_all();
  });
  auto doc = remote.RemoteCfg(core::Context::Background());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "bad status: 404 (404 Not Found)");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return hooked == 1; }));
  }
  ASSERT_TRUE(remote.GivenUp());
  EXPECT_EQ(remote.GivenUp()->Message(), "bad status: 404 (404 Not Found)");
  const int attempts = f.attempts;
  EXPECT_EQ(remote.RemoteCfg(core::Context::Background()).error().Message(),
            "bad status: 404 (404 Not Found)");
  EXPECT_EQ(f.attempts, attempts);
  // A hook set afterwards runs at once.
  bool late = false;
  remote.OnGivenUp([&] { late = true; });
  EXPECT_TRUE(late);
}

// The program ends while the fetch waits between attempts: the wait is cut
// short, nothing more is logged, and the object is gone at once.
TEST(RemoteConfigObject, DestroyedMidFetchEndsItWithoutAFailure) {
  test::HttpReceiver server;
  server.SetResponse(500, {}, "oops");
  auto sink = std::make_shared<test::MemoryWriter>();
  log::Logger logger;
  logger.SetOutputs({sink});
  RemoteFetch fetch = DefaultRemoteFetch(kHttp);
  std::atomic<int> attempts{0};
  fetch.attempt = [&](const core::Context& ctx) {
    ++attempts;
    return http::JsonHttpCall<RemoteConfigType>(kHttp, ctx, server.Url("/client.json"), 0s);
  };
  fetch.random = [] { return 0.999; };  // a wait of about 750 ms first
  bool hooked = false;
  auto started = std::chrono::steady_clock::now();
  {
    RemoteConfig remote(fetch, logger);
    remote.OnGivenUp([&] { hooked = true; });
    // Into the wait: the first attempt has failed and said so (on a loaded
    // machine the attempt itself may take longer than any fixed pause).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sink->All().find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 700ms);
  EXPECT_FALSE(hooked);
  EXPECT_EQ(attempts.load(), 1);
  std::string lines = sink->All();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;  // the one failure
}

// The one fetch of a run, against nginx at the test build's endpoint.
TEST(RemoteCfgTest, FetchedOnceAndSharedByConcurrentCallers) {
  test::Nginx nginx;
  nginx.WriteFile("client.json", R"({"pro_dns": ["https://p1/dns", "https://p2/dns"],
                                     "current_ip_link": "https://ip.tavrin.test/"})");
  log::Logger logger;
  RemoteConfig remote(DefaultRemoteFetch(kHttp), logger);
  std::atomic<const RemoteConfigType*> seen[4] = {};
  std::vector<std::thread> callers;
  for (auto& slot : seen) {
    callers.emplace_back([&] { slot = *remote.RemoteCfg(core::Context::Background()); });
  }
  for (auto& t : callers) t.join();
  for (auto& slot : seen) EXPECT_EQ(slot.load(), seen[0].load());
  EXPECT_EQ(seen[0].load()->ProDns, (std::vector<std::string>{"https://p1/dns", "https://p2/dns"}));
  EXPECT_EQ(*remote.RemoteCfg(core::Context::Background()), seen[0].load());
  ASSERT_TRUE(nginx.WaitForRequests(1, 2s));
  std::this_thread::sleep_for(100ms);  // room for a wrong second fetch to show
  auto log = nginx.AccessLog();
  EXPECT_EQ(std::count_if(
                log.begin(), log.end(),
                [](const std::string& l) { return l.find("/client.json") != std::string::npos; }),
            1);
  EXPECT_THAT(log[0], HasSubstr(" HTTP/2.0 127.0.0.9 /client.json 200"));
}

}  // namespace
}  // namespace tavrin::config
