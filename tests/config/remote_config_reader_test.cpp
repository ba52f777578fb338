// The remote document read with a context, against the stand-in service,
// which the test starts: Linux only (the Windows suites run under Wine, where
// a test cannot start a Linux program).
#include <gtest/gtest.h>

#include "config/remote_config.h"
#include "support/dev_service.h"
#include "support/http_options.h"

namespace tavrin::config {
namespace {

using namespace std::chrono_literals;

// A reader bound to a context stops waiting when it ends; the fetch goes on
// and every later reader shares its one record.
TEST(RemoteCfgTest, AReaderWithAContextGivesUpWithIt) {
  test::DevService service;
  service.Set("client.json-delay-ms", "1500");
  log::Logger logger;
  RemoteConfig remote(DefaultRemoteFetch(test::BuildHttpOptions()), logger);
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 100ms);
  auto early = remote.RemoteCfg(ctx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(core::Is(early.error(), core::DeadlineExceeded())) << early.error().Message();

  auto late = remote.RemoteCfg(core::Context());
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ((*late)->MyIpEndpoint, "https://127.0.0.9:8443/myip");
  EXPECT_EQ(*late, *remote.RemoteCfg(core::Context()));
  EXPECT_FALSE(remote.GivenUp());
  // The stand-in notes a request after its answer is sent: wait for the note.
  EXPECT_TRUE(service.WaitForCount("GET /client.json 200", 1, 5s)) << service.Output();
  EXPECT_EQ(service.Count("GET /client.json 200"), 1u);
}

}  // namespace
}  // namespace tavrin::config
