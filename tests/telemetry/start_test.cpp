// The real program's start-up reporting to a Sentry receiver at the test
// build's DSN (a fixed loopback address).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "cmd/cmd.h"
#include "config/config.h"
#include "log/log.h"
#include "support/http_receiver.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "telemetry/dsn.h"
#include "telemetry/telemetry.h"

namespace tavrin {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The build's DSN when it points at loopback; tests need it to listen there.
std::optional<telemetry::Dsn> loopbackDsn() {
  auto dsn = telemetry::ParseDsn(TAVRIN_TEST_SENTRY_DSN);
  if (!dsn || !dsn->host.starts_with("127.") || dsn->port.empty()) return std::nullopt;
  return *dsn;
}

// Every payload of every envelope received so far.
std::vector<json> payloads(const test::HttpReceiver& server) {
  std::vector<json> out;
  for (const auto& req : server.Requests()) {
    std::size_t pos = req.body.find('\n') + 1;
    while (pos > 0 && pos < req.body.size()) {
      std::size_t nl = req.body.find('\n', pos);
      json headers = json::parse(req.body.substr(pos, nl - pos));
      std::size_t length = headers.at("length");
      out.push_back(json::parse(req.body.substr(nl + 1, length)));
      pos = nl + 1 + length + 1;
    }
  }
  return out;
}

TEST(StartReporting, DevStartDeliversTheLogFileNoteAsALogRecord) {
  auto dsn = loopbackDsn();
  if (!dsn) GTEST_SKIP() << "this build's DSN does not point at loopback";
  test::HttpReceiver server(dsn->host, std::stoi(dsn->port));
  test::TempDir home;
  auto run = test::RunProcess({TAVRIN_BINARY, "--dev"}, {{"XDG_CONFIG_HOME", home.Path()}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Other tests may start the program at the same time; find this run's record.
  std::string file = home.Join("tavrin/logs/tavrn-app.log");
  bool found = false;
  for (const json& p : payloads(server)) {
    if (!p.contains("items")) continue;
    for (const json& log : p["items"]) {
      if (log["body"] == "log file created" && log["attributes"]["file"]["value"] == file) {
        found = true;
        EXPECT_EQ(log["level"], "warn");
      }
      // Debug entries never become records.
      EXPECT_NE(log["body"], "starting tavrin");
    }
  }
  EXPECT_TRUE(found) << "no log record for " << file;
}

[[gnu::noinline]] void showWindow() {
  throw std::runtime_error("no display for the window");
}

// The run step's end after a crash, with which main ends the process with
// code 2: the event was delivered by then.
TEST(StartReporting, CrashInTheRunStepDeliversAFatalEventBeforeTheRunEnds) {
  auto dsn = loopbackDsn();
  if (!dsn) GTEST_SKIP() << "this build's DSN does not point at loopback";
  std::optional<test::HttpReceiver> server(std::in_place, dsn->host, std::stoi(dsn->port));
  test::TempDir home;
  setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
  cmd::Steps steps = cmd::DefaultSteps();
  steps.remoteConfig = nullptr;
  steps.startGUI = [](cmd::App&, const cmd::RunOptions&) -> core::Result<void> {
    showWindow();
    return {};
  };
  {
    cmd::App app;
    EXPECT_EQ(cmd::Execute(app, {}, steps).kind, cmd::Outcome::Kind::Crashed);
  }

  bool found = false;
  for (const json& p : payloads(*server)) {
    if (p.value("level", "") == "fatal" &&
        p["message"]["formatted"] == "no display for the window") {
      found = true;
      EXPECT_EQ(p["tags"]["app.dev_mode"], "false");
      EXPECT_EQ(p["environment"], "production");
    }
  }
  EXPECT_TRUE(found) << server->Requests().size() << " requests, none the crash";
}

TEST(StartReporting, FatalEntryDeliversItsEventBeforeTheProcessEnds) {
  // The death test re-runs this body in a new process; only the first one listens.
  std::optional<test::HttpReceiver> server;
  if (std::getenv("TAVRIN_TEST_PORT") == nullptr) {
    server.emplace();
    setenv("TAVRIN_TEST_PORT", std::to_string(server->Port()).c_str(), 1);
  }
  std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                    std::string(std::getenv("TAVRIN_TEST_PORT")) + "/1";
  EXPECT_EXIT(
      {
        log::Logger logger;
        telemetry::Telemetry telemetry(logger);
        telemetry.Init({.dsn = dsn, .sampler = nullptr});
        log::GetLogger(logger, "config").Fatal("config not initialized");
      },
      testing::ExitedWithCode(1), "");
  unsetenv("TAVRIN_TEST_PORT");
  // The exit handlers flushed before the process ended: the event is here already.
  bool found = false;
  for (const json& p : payloads(*server)) {
    found = found || (p.value("level", "") == "fatal" &&
                      p["message"]["formatted"] == "config not initialized");
  }
  EXPECT_TRUE(found) << server->Requests().size() << " requests, none the fatal entry";
}

}  // namespace
}  // namespace tavrin
