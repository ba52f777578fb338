// The real program against a Sentry server that is down, rate-limits it or
// swallows its requests: its work is done and it ends within one flush limit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support/http_receiver.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "telemetry/dsn.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// How long the program may wait for telemetry on its way out.
constexpr auto kFlushLimit = 5s;

TEST(SentryFaults, TheProgramEndsWithinOneFlushLimitWhateverTheServerDoes) {
  auto dsn = telemetry::ParseDsn(TAVRIN_TEST_SENTRY_DSN);
  if (!dsn || !dsn->host.starts_with("127.") || dsn->port.empty())
    GTEST_SKIP() << "this build's DSN does not point at loopback";
  enum class Server { Down, RateLimited, BlackHole };
  struct Case {
    const char* name;
    Server server;
  } cases[] = {
      {"down", Server::Down}, {"429", Server::RateLimited}, {"black hole", Server::BlackHole}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::HttpReceiver> server;
    if (c.server != Server::Down) server.emplace(dsn->host, std::stoi(dsn->port));
    if (c.server == Server::RateLimited)
      server->SetResponse(429,
                          {{"X-Sentry-Rate-Limits", "60:error;log_item;transaction:organization"},
                           {"Retry-After", "60"}});
    if (c.server == Server::BlackHole) server->SetHang(true);
    test::TempDir home;
    const auto start = std::chrono::steady_clock::now();
    // No display: the run step fails at once and logs an error, which is
    // reported; then the program ends.
    auto run = test::RunProcess({TAVRIN_BINARY}, {{"HOME", home.Path()},
                                                  {"XDG_CONFIG_HOME", home.Path()},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(
        test::ReadFile(home.Join("tavrin/logs/tavrn-app.log")).find("cannot open the display"),
        std::string::npos);
    // The limit, and room for a slow machine to start and end the program.
    EXPECT_LT(took, kFlushLimit + 3s) << std::chrono::duration<double>(took).count() << " s";
    if (c.server == Server::BlackHole) {
      EXPECT_GE(server->Requests().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace tavrin
