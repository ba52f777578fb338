// The stand-in agent, driven by the real control client over the real pipe of
// this platform (devagent_posix.cpp, devagent_win32.cpp say where it lies).
#include "tools/devagent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ctl.h"
#include "support/child_process.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::AgentPlace;

const ctl::StartRequest kFull{.DOH = {"https://d.test/q"}, .UDP = {"127.0.0.2:53"}};

// A devagent of each kind of pipe this platform has.
class DevAgent : public testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<test::ChildProcess> start(std::vector<std::string> options) {
    std::vector<std::string> argv{test::DevAgentBinary()};
    argv.insert(argv.end(), place.Options().begin(), place.Options().end());
    for (const std::string& o : test::KindOptions(GetParam())) argv.push_back(o);
    argv.insert(argv.end(), options.begin(), options.end());
    auto agent = std::make_unique<test::ChildProcess>(argv, place.Env());
    EXPECT_TRUE(agent->WaitForOutput("listening " + place.Path(), 10s)) << agent->Output();
    return agent;
  }

  // A connected client that has sent "start"; its reply's data, or why none came.
  struct Started {
    std::unique_ptr<ctl::Client> client;
    core::Result<nlohmann::json> data = core::Fail("not sent");
  };
  Started sendStart(const core::Context& ctx, const ctl::StartRequest& req = kFull) {
    Started s;
    auto client = ctl::Dial(place.Name());
    if (!client) {
      s.data = core::Fail(client.error());
      return s;
    }
    s.client = std::move(*client);
    s.data = s.client->Send(ctx, {.Name = "start", .Data = req.ToJson(), .Reply = false});
    return s;
  }

  AgentPlace place;
};

INSTANTIATE_TEST_SUITE_P(Pipes, DevAgent, testing::ValuesIn(test::DevAgentKinds()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST_P(DevAgent, AnswersStartAsToldAndSeesTheConnectionsEnd) {
  struct Case {
    std::vector<std::string> options;
    ctl::StartRequest req;
    bool ok;
    std::string err;
  };
  const Case cases[] = {
      {{}, kFull, true, ""},
      {{"--refuse", "no network"}, kFull, false, "no network"},
      {{"--refuse", ""}, kFull, false, ""},
      {{"--delay", "200"}, kFull, true, ""},
      {{"--wrong-name-first"}, kFull, true, ""},
      {{}, {.DOH = {}, .UDP = {"127.0.0.2:53"}}, false, "empty server list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    auto agent = start(c.options);
    Started s = sendStart(core::Context(), c.req);
    ASSERT_TRUE(s.data) << s.data.error().Message() << "\n" << agent->Output();
    ctl::StartResponse resp;
    ASSERT_TRUE(resp.FillFrom(*s.data));
    EXPECT_EQ(resp.OK, c.ok) << agent->Output();
    EXPECT_EQ(resp.Err, c.err);
    // Its output comes on another way than the reply: wait for it.
    EXPECT_TRUE(agent->WaitForOutput("connection 1 event start {\"DOH\":", 10s)) << agent->Output();
    // The connection stays while the client keeps it: its end is the end of
    // that configuration, and the agent sees it only then.
    EXPECT_EQ(agent->Count("connection 1 ended"), 0u) << agent->Output();
    EXPECT_FALSE(s.client->Ended());
    s.client.reset();
    EXPECT_TRUE(agent->WaitForOutput("connection 1 ended", 10s)) << agent->Output();
    EXPECT_EQ(agent->Count("connection 1 event "), 1u) << agent->Output();
    EXPECT_EQ(agent->Stop(), 0) << agent->Output();
  }
}

TEST_P(DevAgent, MisbehavingAgentsEndTheRequest) {
  struct Case {
    const char* option;
    std::string agentSays;
  };
  const Case cases[] = {
      {"--malformed", "connection 1 event start"},
      {"--close", "connection 1 closed by agent"},
      // More than the client takes in one value: it hangs up.
      {"--flood", "connection 1 flood ended after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    auto agent = start({c.option});
    Started s = sendStart(core::Context());
    EXPECT_FALSE(s.data) << s.data->dump();
    EXPECT_TRUE(agent->WaitForOutput(c.agentSays, 10s)) << agent->Output();
  }

  // A silent agent leaves the request to the client's context.
  auto silent = start({"--silent"});
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 300ms);
  Started s = sendStart(ctx);
  ASSERT_FALSE(s.data);
  EXPECT_EQ(s.data.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(silent->WaitForOutput("connection 1 event start {\"DOH\":", 10s)) << silent->Output();
}

TEST_P(DevAgent, StopsWithAClientConnected) {
  auto agent = start({});
  Started s = sendStart(core::Context());
  ASSERT_TRUE(s.data) << s.data.error().Message();
  EXPECT_EQ(agent->Stop(), 0) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("stopped", 1s)) << agent->Output();
  // Stopping is not the client's end.
  EXPECT_EQ(agent->Count("connection 1 ended"), 0u) << agent->Output();
  // The client sees its connection end.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
  EXPECT_TRUE(s.client->WaitEnded(ctx));
}

TEST_P(DevAgent, ServesThePipeOfTheKindAskedFor) {
  auto agent = start({});
  auto conn = ctl::winio::DialPipe(place.Path());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(test::IsOfKind(**conn, GetParam()));
  // And speaks the protocol over it.
  ctl::Client client(std::move(*conn));
  auto data = client.Send(core::Context(), {.Name = "start", .Data = kFull.ToJson()});
  ASSERT_TRUE(data) << data.error().Message();
  ctl::StartResponse resp;
  ASSERT_TRUE(resp.FillFrom(*data));
  EXPECT_TRUE(resp.OK) << resp.Err;
}

TEST_P(DevAgent, NoAgentMeansAnOpenErrorAtOnce) {
  auto client = ctl::Dial(place.Name());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), place.NoAgentError());
}

}  // namespace
}  // namespace tavrin
