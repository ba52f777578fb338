#include "config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/build_settings.h"
#include "log/log.h"
#include "log/memory_writer.h"

namespace tavrin::config {
namespace {

using namespace std::chrono_literals;

TEST(StaticConfig, FreshRecordWithBuildSettingsEachTime) {
  StaticConfigType a = GetStaticConfig();
  StaticConfigType b = GetStaticConfig();
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.HomepageEndpoint, b.HomepageEndpoint);
  EXPECT_EQ(a.HomepageEndpoint, std::string(build::kHomepageEndpoint));
  EXPECT_EQ(a.LinkUpdateInterval, 10s);
  EXPECT_EQ(a.TunAddr, "173.173.0.1/30");
  EXPECT_EQ(a.Sentry.DSN, std::string(build::kSentryDsn));
  a.TunAddr = "changed";
  EXPECT_EQ(GetStaticConfig().TunAddr, "173.173.0.1/30");
}

TEST(RuntimeConfig, FirstCallWinsAndIsLogged) {
  auto sink = std::make_shared<test::MemoryWriter>();
  log::StandardLogger().SetOutputs({sink});
  EXPECT_FALSE(IsInitialized());
  const ConfigType& first = InitConfig(true);
  const ConfigType& second = InitConfig(false);
  EXPECT_TRUE(IsInitialized());
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(second.DevMode);
  EXPECT_EQ(test::AfterTime(sink->All()),
            "level=info msg=\"config initialized: {DevMode:true Socket:{PingInterval:1s "
            "InitTimeout:5s PingTimeout:5s Name:tvrnsocket}}\" at=\"InitConfig()\" "
            "module=config\n");
}

TEST(RuntimeConfig, ConcurrentFirstCallsShareOneRecord) {
  std::vector<const ConfigType*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &InitConfig(i % 2 == 0); });
  }
  for (auto& t : threads) t.join();
  for (const auto* c : seen) EXPECT_EQ(c, seen[0]);
}

TEST(RuntimeConfig, PlusVOfTheStaticRecord) {
  StaticConfigType c{.HomepageEndpoint = "https://127.0.0.1/client.json",
                     .LinkUpdateInterval = 10s,
                     .TunAddr = "173.173.0.1/30",
                     .Sentry = {.DSN = ""}};
  EXPECT_EQ(core::PlusV(c),
            "{HomepageEndpoint:https://127.0.0.1/client.json LinkUpdateInterval:10s "
            "TunAddr:173.173.0.1/30 Sentry:{DSN:}}");
}

}  // namespace
}  // namespace tavrin::config
