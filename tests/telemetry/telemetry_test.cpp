// Telemetry against a real HTTP receiver on loopback: what arrives is parsed
// back from the wire, by our reader and by Sentry's own.
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "core/redact.h"
#include "log/log.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"
#include "telemetry/sentry_parser.h"

namespace tavrin::telemetry {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

struct ParsedItem {
  json headers;
  json payload;
};
struct ParsedEnvelope {
  json header;
  std::vector<ParsedItem> items;
};

// Reads items by their byte length, as a server does: a wrong length breaks
// the item or the one after it.
ParsedEnvelope parseEnvelope(const std::string& body) {
  ParsedEnvelope env;
  std::size_t nl = body.find('\n');
  env.header = json::parse(body.substr(0, nl));
  std::size_t pos = nl + 1;
  while (pos < body.size()) {
    nl = body.find('\n', pos);
    ParsedItem item;
    item.headers = json::parse(body.substr(pos, nl - pos));
    pos = nl + 1;
    std::size_t length = item.headers.at("length").get<std::size_t>();
    item.payload = json::parse(body.substr(pos, length));
    pos += length;
    if (pos < body.size()) {
      EXPECT_EQ(body[pos], '\n') << "payload not followed by a line feed";
      ++pos;
    }
    env.items.push_back(std::move(item));
  }
  return env;
}

std::string dsnFor(const test::HttpReceiver& server) {
  return fmt::format("http://{}@127.0.0.1:{}/42", kKey, server.Port());
}

// A client aimed at a receiver, with a sampler the test controls.
struct Wire : testing::Test {
  Wire() {
    ClientOptions o;
    o.dsn = *ParseDsn(dsnFor(server));
    o.release = "v0.0.5";
    o.dist = "linux-amd64";
    o.environment = "production";
    o.serverName = "desk-1";
    o.sampler = [this] { return sample.load(); };
    client = std::make_shared<Client>(std::move(o));
  }
  std::vector<ParsedEnvelope> received(std::size_t n) {
    EXPECT_TRUE(client->Flush(5s));
    EXPECT_TRUE(server.WaitForRequests(n, 5000ms));
    std::vector<ParsedEnvelope> out;
    for (const auto& r : server.Requests()) out.push_back(parseEnvelope(r.body));
    return out;
  }
  test::HttpReceiver server;
  std::atomic<double> sample{0.0};
  std::shared_ptr<Client> client;
};

TEST(Dsn, ParsesTheStandardForms) {
  struct Case {
    std::string dsn, url, auth;
  };
  const Case cases[] = {
      {"https://" + kKey + "@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=" + kKey},
      {"http://" + kKey + ":s3cret@127.0.0.1:9000/prefix/path/7",
       "http://127.0.0.1:9000/prefix/path/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=" + kKey + ", sentry_secret=s3cret"},
      {"http://k@[::1]:9000/3", "http://[::1]:9000/api/3/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k"},
      // The user part ends at the last "@" before the path, as in a URL.
      {"https://k@x@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k@x"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error().Message();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url);
    EXPECT_EQ(dsn->AuthHeader("c/1"), c.auth);
  }
}

TEST(Dsn, RefusesMalformedOnes) {
  for (const char* bad :
       {"", "not a dsn", "ftp://k@host/1", "https://host/1", "https://@host/1", "https://k@/1",
        "https://k@host", "https://k@host/abc", "https://k@host:port/1", "https://k@[::1/1",
        // An "@" in the path is no user part; only an IPv6 host holds colons.
        "https://host/k@x/1", "https://k@host:x:/1", "https://k@a:b:80/1"}) {
    EXPECT_FALSE(ParseDsn(bad)) << bad;
  }
}

TEST_F(Wire, EventIsFramedByByteLengthsAndCarriesTheOptions) {
  Event e;
  e.level = "error";
  e.message = "خطا در اتصال به سرویس";
  e.extra["module"] = "service";
  e.exceptions = ExceptionsOf(core::Wrap("error creating service", core::NewError("no agent")));
  Scope scope;
  scope.tags["app.version"] = "v0.0.5";
  std::string id = client->CaptureEvent(e, scope);

  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  const auto req = server.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/42/envelope/");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(req.Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=tavrin.desktop/0.0.5, sentry_key=" + kKey);

  const ParsedEnvelope& env = got[0];
  EXPECT_EQ(env.header["event_id"], id);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(env.header.contains("sent_at"));
  EXPECT_EQ(env.header["sdk"]["name"], "tavrin.desktop");
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.items[0].headers["type"], "event");
  const json& p = env.items[0].payload;
  EXPECT_EQ(p["event_id"], id);
  EXPECT_EQ(p["level"], "error");
  EXPECT_EQ(p["message"]["formatted"], "خطا در اتصال به سرویس");
  EXPECT_EQ(p["extra"], (json{{"module", "service"}}));
  EXPECT_EQ(
      p["exception"]["values"],
      (json::array({{{"type", "Error"}, {"value", "no agent"}},
                    {{"type", "WrappedError"}, {"value", "error creating service: no agent"}}})));
  EXPECT_EQ(p["release"], "v0.0.5");
  EXPECT_EQ(p["dist"], "linux-amd64");
  EXPECT_EQ(p["environment"], "production");
  EXPECT_EQ(p["server_name"], "desk-1");
  EXPECT_EQ(p["user"]["ip_address"], "{{auto}}");
  EXPECT_EQ(p["tags"], (json{{"app.version", "v0.0.5"}}));
}

TEST_F(Wire, SecretsAreRedactedBeforeLeaving) {
  core::RegisterSecret("https://dyn.test/update/777");
  Event e;
  e.level = "error";
  e.message = "update failed for https://dyn.test/update/777";
  e.extra["url"] = "https://api.test/check?token=abc";
  client->CaptureEvent(e, {});
  LogRecord r{Clock::now(), "warn", "calling https://dyn.test/update/777", json::object(), ""};
  r.attributes["link"] = {{"value", "https://dyn.test/update/777"}, {"type", "string"}};
  client->CaptureLog(r);
  auto got = received(2);
  core::ForgetSecret("https://dyn.test/update/777");
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.body.find("dyn.test/update/777"), std::string::npos) << req.body;
    EXPECT_EQ(req.body.find("token=abc"), std::string::npos) << req.body;
  }
  EXPECT_EQ(got[0].items[0].payload["message"]["formatted"], "update failed for REDACTED");
}

struct HookFixture : Wire {
  HookFixture() {
    logger.SetOutputs({});
    logger.SetLevel(log::Level::DEBUG_LEVEL);
    logger.SetExitFunc([](int) {});
    logger.AddHook(NewEventHook(client));
    logger.AddHook(NewLogHook(client));
  }
  log::Logger logger;
};

TEST_F(HookFixture, ErrorLevelsBecomeEventsWithoutTheProcessTags) {
  // The program's hub, tagged; the hooks send through hubs of their own.
  Telemetry program(logger);
  program.GetHub()->BindClient(client);
  program.GetHub()->SetTag("app.version", "v0.0.5");
  log::Entry(logger)
      .WithFields({{"module", "service"}, {"attempt", 3}, {"error", core::NewError("pipe busy")}})
      .Error("error starting service");
  log::Entry(logger).Fatal("config not initialized");
  log::Entry(logger).Panic("failed to get remote config");
  auto got = received(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> levels;
  for (const auto& env : got) {
    const json& p = env.items[0].payload;
    EXPECT_EQ(env.items[0].headers["type"], "event");
    EXPECT_FALSE(p.contains("tags")) << p.dump();
    levels.push_back(p["level"]);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"error", "fatal", "fatal"}));
  const json& first = got[0].items[0].payload;
  EXPECT_EQ(first["message"]["formatted"], "error starting service");
  EXPECT_EQ(first["extra"], (json{{"attempt", 3}, {"module", "service"}}));
  EXPECT_EQ(first["exception"]["values"][0]["value"], "pipe busy");
}

TEST_F(HookFixture, InfoAndWarningBecomeTypedLogRecords) {
  log::Entry e = log::Entry(logger);
  e.WithFields({{"file", "/x/tavrn-app.log"}, {"n", 2}, {"ok", true}, {"ratio", 0.5}})
      .Warn("log file created");
  e.Info("config initialized");
  e.Debug("not sent");
  e.Trace("not sent either");
  auto got = received(2);
  ASSERT_EQ(got.size(), 2u);
  const ParsedItem& item = got[0].items[0];
  EXPECT_EQ(item.headers["type"], "log");
  EXPECT_EQ(item.headers["item_count"], 1);
  EXPECT_EQ(item.headers["content_type"], "application/vnd.sentry.items.log+json");
  const json& log = item.payload["items"][0];
  EXPECT_EQ(log["level"], "warn");
  EXPECT_EQ(log["body"], "log file created");
  EXPECT_EQ(log["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(log["attributes"]["file"], (json{{"value", "/x/tavrn-app.log"}, {"type", "string"}}));
  EXPECT_EQ(log["attributes"]["n"], (json{{"value", 2}, {"type", "integer"}}));
  EXPECT_EQ(log["attributes"]["ok"], (json{{"value", true}, {"type", "boolean"}}));
  EXPECT_EQ(log["attributes"]["ratio"], (json{{"value", 0.5}, {"type", "double"}}));
  EXPECT_EQ(log["attributes"]["sentry.release"]["value"], "v0.0.5");
  EXPECT_EQ(got[1].items[0].payload["items"][0]["level"], "info");
}

TEST_F(Wire, TransactionsAreSampledAndNestedOnesAreSeparateRoots) {
  auto program = std::make_shared<Hub>(client);
  program->SetTag("app.dev_mode", "true");
  core::Context root = SetHubOnContext(core::Context(), program);
  auto [outer, outerCtx] = CreateSentryTransaction(root, "start", "front.svc.start");
  auto [inner, innerCtx] = CreateSentryTransaction(outerCtx, "start", "tavrn.svc.start");
  sample = 0.9;  // above the 5 % rate: not sent
  auto [skipped, skippedCtx] = CreateSentryTransaction(root, "stop", "front.svc.stop");
  EXPECT_TRUE(outer->Sampled());
  EXPECT_FALSE(skipped->Sampled());
  EXPECT_NE(GetHubFromContext(innerCtx), GetHubFromContext(outerCtx));
  inner->Finish();
  outer->Finish();
  outer->Finish();
  skipped->Finish();
  auto got = received(2);
  ASSERT_EQ(got.size(), 2u);
  const json& a = got[0].items[0].payload;
  const json& b = got[1].items[0].payload;
  EXPECT_EQ(got[0].items[0].headers["type"], "transaction");
  EXPECT_EQ(a["transaction"], "tavrn.svc.start");
  EXPECT_EQ(b["transaction"], "front.svc.start");
  EXPECT_NE(a["contexts"]["trace"]["trace_id"], b["contexts"]["trace"]["trace_id"]);
  EXPECT_FALSE(a["contexts"]["trace"].contains("parent_span_id"));
  EXPECT_EQ(b["contexts"]["trace"]["op"], "start");
  EXPECT_EQ(b["contexts"]["trace"]["status"], "ok");
  EXPECT_LE(b["start_timestamp"].get<double>(), b["timestamp"].get<double>());
  EXPECT_EQ(b["tags"]["app.dev_mode"], "true");
  EXPECT_EQ(got[1].header["trace"]["trace_id"], b["contexts"]["trace"]["trace_id"]);
  EXPECT_EQ(got[1].header["trace"]["public_key"], kKey);
  EXPECT_EQ(got[1].header["trace"]["sample_rate"], "0.05");
}

// However its scope is left, a transaction ends there once, with the status
// it has then; an explicit finish before is the one that counts.
TEST_F(Wire, ATransactionFinishesItselfOnceWhenItsScopeEnds) {
  core::Context root = SetHubOnContext(core::Context(), std::make_shared<Hub>(client));
  {
    auto [tx, ctx] = CreateSentryTransaction(root, "start", "lu.svc.update");
    tx->SetStatus("internal_error");
  }
  {
    auto [tx, ctx] = CreateSentryTransaction(root, "stop", "front.svc.stop");
    tx->Finish();
    tx->SetStatus("cancelled");  // too late: it is sent as it was
  }
  auto got = received(2);
  // The flush delivered everything queued: no third envelope.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].items[0].payload["transaction"], "lu.svc.update");
  EXPECT_EQ(got[0].items[0].payload["contexts"]["trace"]["status"], "internal_error");
  EXPECT_EQ(got[1].items[0].payload["transaction"], "front.svc.stop");
  EXPECT_EQ(got[1].items[0].payload["contexts"]["trace"]["status"], "ok");
}

TEST_F(Wire, CrashReportGoesThroughTheContextsHub) {
  auto hub = std::make_shared<Hub>(client);
  hub->SetTag("app.version", "v0.0.5");
  core::Context ctx = SetHubOnContext(core::Context(), hub);
  ReportCrash(ctx, std::string("window exploded"));
  ReportCrash(ctx, core::NewError("bad state"));
  auto got = received(2);
  ASSERT_EQ(got.size(), 2u);
  const json& text = got[0].items[0].payload;
  EXPECT_EQ(text["level"], "fatal");
  EXPECT_EQ(text["message"]["formatted"], "window exploded");
  EXPECT_EQ(text["tags"]["app.version"], "v0.0.5");
  const json& err = got[1].items[0].payload;
  EXPECT_EQ(err["exception"]["values"][0]["value"], "bad state");
  EXPECT_FALSE(err.contains("message"));
}

// Sentry's own parser must read what we send exactly as we meant it.
TEST_F(HookFixture, SentrysOwnParserReadsOurEnvelopes) {
  log::Entry(logger).WithField("شهر", "تهران").Error("خطای ناشناخته ✓");
  log::Entry(logger).Warn("log file created");
  auto [tx, ctx] = CreateSentryTransaction(
      SetHubOnContext(core::Context(), std::make_shared<Hub>(client)), "start", "root.app");
  tx->Finish();
  auto ours = received(3);
  ASSERT_EQ(ours.size(), 3u);

  json oursJson = json::array();
  for (const ParsedEnvelope& env : ours) {
    json items = json::array();
    for (const ParsedItem& item : env.items)
      items.push_back({{"headers", item.headers}, {"payload", item.payload}});
    oursJson.push_back({{"header", env.header}, {"items", items}});
  }
  EXPECT_EQ(oursJson[0]["items"][0]["payload"]["message"]["formatted"], "خطای ناشناخته ✓");
  EXPECT_EQ(oursJson[0]["items"][0]["payload"]["extra"]["شهر"], "تهران");

  std::vector<std::string> bodies;
  for (const auto& request : server.Requests()) bodies.push_back(request.body);
  // Under Wine the comparison runs after the suite (check_envelopes.mjs).
  if (auto theirs = test::ParseWithSentry(bodies, oursJson)) {
    EXPECT_EQ(*theirs, oursJson);
  }
}

TEST(InitSentry, UnparseableDsnIsLoggedAndTelemetryStaysOff) {
  test::TempDir dir;
  auto sink = std::make_shared<std::string>();
  struct Sink : log::Writer {
    std::shared_ptr<std::string> s;
    core::Result<void> Write(std::string_view e) override {
      s->append(e);
      return {};
    }
  };
  auto writer = std::make_shared<Sink>();
  writer->s = sink;
  log::Logger logger;
  logger.SetOutputs({writer});
  Telemetry telemetry(logger);
  telemetry.Init({.dsn = "https://no-key-here/1", .sampler = nullptr});
  EXPECT_NE(sink->find("level=error msg=\"failed to initialize sentry\" error=\"invalid dsn: "),
            std::string::npos)
      << *sink;
  EXPECT_EQ(telemetry.GetHub()->GetClient(), nullptr);
  EXPECT_TRUE(telemetry.Flush(1s));
}

TEST(InitSentry, SetsTheTagsFromTheBuildAndTheRuntimeConfig) {
  test::HttpReceiver server;
  log::Logger logger;
  Telemetry telemetry(logger);
  telemetry.Init({.dsn = dsnFor(server), .sampler = [] { return 0.0; }, .devMode = true});
  auto hub = telemetry.GetHub();
  ASSERT_NE(hub->GetClient(), nullptr);
  auto tags = hub->GetScope().tags;
  EXPECT_EQ(tags["app.version"], config::BuildVersion());
  EXPECT_EQ(tags["app.commit"], config::BuildCommit());
#ifdef _WIN32
  EXPECT_EQ(tags["runtime.goos"], "windows");
#else
  EXPECT_EQ(tags["runtime.goos"], "linux");
#endif
  EXPECT_EQ(tags["app.dev_mode"], "true");
  EXPECT_EQ(hub->GetClient()->Options().environment, "production");
  EXPECT_EQ(hub->GetClient()->Options().tracesSampleRate, 0.05);
  EXPECT_EQ(hub->GetClient()->Options().maxBreadcrumbs, 10u);
}

// The telemetry goes before the logger: it takes its hooks off the logger
// and its client off its hub, so nothing is sent once it has ended.
TEST(InitSentry, TheTelemetrysEndTakesItsHooksOffTheLogger) {
  test::HttpReceiver server;
  log::Logger logger;
  logger.SetOutputs({});
  std::shared_ptr<Hub> hub;
  {
    Telemetry telemetry(logger);
    telemetry.Init({.dsn = dsnFor(server), .sampler = [] { return 0.0; }});
    hub = telemetry.GetHub();
    log::Entry(logger).Error("while it runs");
    EXPECT_TRUE(telemetry.Flush(5s));
    ASSERT_TRUE(server.WaitForRequests(1, 5000ms));
  }
  EXPECT_EQ(hub->GetClient(), nullptr);
  log::Entry(logger).Error("after its end");
  auto [tx, ctx] = CreateSentryTransaction(SetHubOnContext(core::Context(), hub), "start", "x");
  tx->Finish();
  std::this_thread::sleep_for(200ms);  // room for a wrong send to show
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace tavrin::telemetry
