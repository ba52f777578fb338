#include "config/config.h"

#include <gtest/gtest.h>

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

// Made once per run, by the application object, from the command line.
TEST(RuntimeConfig, MadeFromTheDevModeAndLogged) {
  for (bool dev : {true, false}) {
    auto sink = std::make_shared<test::MemoryWriter>();
    log::Logger logger;
    logger.SetOutputs({sink});
    const ConfigType c = InitConfig(dev, logger);
    EXPECT_EQ(c.DevMode, dev);
    EXPECT_EQ(test::AfterTime(sink->All()),
              std::string("level=info msg=\"config initialized: {DevMode:") +
                  (dev ? "true" : "false") +
                  " Socket:{PingInterval:1s InitTimeout:5s PingTimeout:5s Name:tvrnsocket}}\" "
                  "at=\"InitConfig()\" module=config\n");
  }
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
