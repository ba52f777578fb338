// What the runner and its crash-guarded tasks send to telemetry, read back
// from a receiver on loopback.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "async/go_with_recover.h"
#include "core/on_exit.h"
#include "localstorage/local_storage.h"
#include "service/fakes.h"
#include "service/front_service.h"
#include "service/tavrin_service.h"
#include "support/http_receiver.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Wire : testing::Test {
  Wire() {
    world.logger.SetOutputs({std::make_shared<test::Timeline>()});
    telemetry::ClientOptions o;
    o.dsn = *telemetry::ParseDsn(
        fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/42", server.Port()));
    o.sampler = [] { return 0.0; };  // every transaction is sampled
    client = std::make_shared<telemetry::Client>(std::move(o));
  }
  // The program's hub, as the application object's telemetry holds it, with
  // the receiver's client: what the contexts made from Root() carry.
  void Bind() { world.telemetry.GetHub()->BindClient(client); }
  // The first item's payload of each envelope received.
  std::vector<json> received(std::size_t n) {
    EXPECT_TRUE(client->Flush(5s));
    EXPECT_TRUE(server.WaitForRequests(n, 5000ms));
    std::vector<json> out;
    for (const auto& r : server.Requests()) {
      std::size_t header = r.body.find('\n');
      std::size_t itemHeader = r.body.find('\n', header + 1);
      out.push_back(json::parse(
          r.body.substr(itemHeader + 1, r.body.find('\n', itemHeader + 1) - itemHeader - 1)));
    }
    return out;
  }
  tavrin::test::HttpReceiver server;
  std::shared_ptr<telemetry::Client> client;
  test::World world;
};

TEST_F(Wire, StartAndStopAreTracedOnEveryWayOut) {
  Bind();
  const core::Context root = world.telemetry.Root();
  auto runner = world.Runner();
  auto app = std::make_shared<test::RecordingApp>();
  auto run = std::async(std::launch::async, [&] { return runner->StartService(root, {}, app); });
  app->WaitFor("started");
  // Refused: its transaction is finished all the same.
  EXPECT_FALSE(runner->StartService(root, {}, nullptr).has_value());
  runner->StopService(root);
  EXPECT_FALSE(run.get().has_value());

  std::multiset<std::string> got;
  for (const auto& tx : received(3))
    got.insert(tx.value("transaction", "") + " " + tx["contexts"]["trace"].value("op", ""));
  EXPECT_EQ(got, (std::multiset<std::string>{"tavrn.svc.start start", "tavrn.svc.start start",
                                             "tavrn.svc.stop stop"}));
}

TEST_F(Wire, EachPageOperationIsTraced) {
  Bind();
  auto runner = world.Runner();
  runner->WithService([](const config::StaticConfigType&,
                         const ServiceStartReq&) -> core::Result<std::shared_ptr<IService>> {
    return core::Fail("failed to dial vexdns controller: open x: refused");
  });
  auto front = world.Front(runner, test::FixedRemote());
  front->Start(ServiceStartReq{});
  front->Stop();
  front->StoreString("UpdateLink", "https://u.test/x");
  EXPECT_EQ(front->LoadString("UpdateLink", ""), "https://u.test/x");
  front->ClearStorage();

  std::multiset<std::string> got;
  for (const auto& tx : received(7))
    got.insert(tx.value("transaction", "") + " " + tx["contexts"]["trace"].value("op", ""));
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "front.svc.start start", "tavrn.svc.start start", "front.svc.stop stop",
                     "tavrn.svc.stop stop", "front.svc.storestring start",
                     "front.svc.loadstring start", "front.svc.clearstorage start"}));
}

// The quit asks the application to end, after which the program flushes
// telemetry and ends: by then the quit's transaction must be finished and
// queued.
TEST_F(Wire, TheQuitsTransactionIsQueuedBeforeTheApplicationIsAskedToEnd) {
  Bind();
  auto front = world.Front(world.Runner(), test::FixedRemote());
  struct QuitWatch final : AppHandle {
    std::function<void()> onQuit;
    void EmitEvent(const std::string&) override {}
    void OnShutdown(std::function<void()>) override {}
    bool SessionEnding() const override { return false; }
    void Quit() override { onQuit(); }
  };
  auto app = std::make_shared<QuitWatch>();
  std::vector<std::string> atQuit;
  app->onQuit = [&] {
    atQuit.push_back("quit");
    for (const auto& tx : received(2)) atQuit.push_back(tx.value("transaction", ""));
  };
  front->SetApp(app);
  front->Quit();
  EXPECT_EQ(atQuit, (std::vector<std::string>{"quit", "tavrn.svc.stop", "front.svc.quit"}));
}

TEST_F(Wire, CrashIsReportedThroughTheTasksContext) {
  // Only the task's context reaches the receiver: the program's hub has no client.
  auto hub = std::make_shared<telemetry::Hub>(client);
  hub->SetTag("reported.via", "task context");
  core::Context ctx = telemetry::SetHubOnContext(core::Context(), hub);
  auto body = async::GoWithRecover(world.logger, "job", ctx,
                                   [](const core::Context&) -> core::Result<void> {
                                     test::explodeInSubService();
                                     return {};
                                   });
  EXPECT_TRUE(body(core::Context()).has_value());

  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["level"], "fatal");
  EXPECT_EQ(got[0]["message"]["formatted"], "sub-service exploded");
  EXPECT_EQ(got[0]["tags"]["reported.via"], "task context");
}

// Windows ends the process a few seconds into the session's end: the
// shutdown task waits a second for a telemetry server that never answers,
// not the five it waits when the user quits.
TEST_F(Wire, AtTheSessionsEndTheShutdownWaitsOneSecondForTelemetry) {
  server.SetHang(true);
  Bind();
  auto front = world.Front(world.Runner(), test::FixedRemote());
  auto app = std::make_shared<test::RecordingApp>();
  front->SetApp(app);
  front->Stop();  // its transaction is what waits to be sent
  ASSERT_TRUE(server.WaitForRequests(1, 5000ms));

  const auto start = std::chrono::steady_clock::now();
  app->ShutDown(/*sessionEnding=*/true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, kShutdownFlushLimit - 1s) << "waited as long as for a quit";
  server.SetHang(false);
}

}  // namespace
}  // namespace tavrin::service
