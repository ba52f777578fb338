// The stand-in agent, driven by the real control client over the real socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ctl.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Points the pipe name at a private folder for the agent and the client alike.
struct DevAgent : testing::Test {
  DevAgent() { setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1); }
  ~DevAgent() override { unsetenv("XDG_RUNTIME_DIR"); }

  std::unique_ptr<test::ChildProcess> start(std::vector<std::string> options) {
    options.insert(options.begin(), DEVAGENT_BINARY);
    auto agent = std::make_unique<test::ChildProcess>(
        options, std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir.Path()}});
    EXPECT_TRUE(agent->WaitForOutput("listening " + dir.Join("tavrindns-ctl"), 10s))
        << agent->Output();
    return agent;
  }

  core::Result<nlohmann::json> sendStart(const core::Context& ctx,
                                         ctl::StartRequest req = {.DOH = {"https://d.test/q"},
                                                                  .UDP = {"127.0.0.2:53"}}) {
    auto client = ctl::Dial("tavrindns-ctl");
    if (!client) return core::Fail(client.error());
    return (*client)->Send(ctx, {.Name = "start", .Data = req.ToJson(), .Reply = false});
  }

  test::TempDir dir;
};

TEST_F(DevAgent, AnswersStartAsTold) {
  struct Case {
    std::vector<std::string> options;
    ctl::StartRequest req;
    bool ok;
    std::string err;
  };
  const ctl::StartRequest full{.DOH = {"https://d.test/q"}, .UDP = {"127.0.0.2:53"}};
  const Case cases[] = {
      {{}, full, true, ""},
      {{"--refuse", "no network"}, full, false, "no network"},
      {{"--refuse", ""}, full, false, ""},
      {{"--delay", "200"}, full, true, ""},
      {{"--wrong-name-first"}, full, true, ""},
      {{}, {.DOH = {}, .UDP = {"127.0.0.2:53"}}, false, "empty server list"},
  };
  for (const auto& c : cases) {
    auto agent = start(c.options);
    auto data = sendStart(core::Context(), c.req);
    ASSERT_TRUE(data) << data.error().Message();
    ctl::StartResponse resp;
    ASSERT_TRUE(resp.FillFrom(*data));
    EXPECT_EQ(resp.OK, c.ok) << agent->Output();
    EXPECT_EQ(resp.Err, c.err);
    // The agent saw the request and, once the client was gone, the end.
    EXPECT_TRUE(agent->WaitForOutput("connection 1 ended", 10s)) << agent->Output();
    EXPECT_EQ(agent->Count("connection 1 event start {\"DOH\":"), 1u) << agent->Output();
  }
}

TEST_F(DevAgent, MisbehavingAgentsEndTheRequest) {
  for (const char* option : {"--malformed", "--close"}) {
    auto agent = start({option});
    auto data = sendStart(core::Context());
    EXPECT_FALSE(data) << option;
  }
  auto silent = start({"--silent"});
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 300ms);
  auto data = sendStart(ctx);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Message(), "context deadline exceeded");
}

TEST_F(DevAgent, EndsCleanlyOnSignals) {
  for (int sig : {15, 2}) {
    auto agent = start({});
    EXPECT_EQ(agent->Stop(sig), 0) << agent->Output();
    EXPECT_TRUE(agent->WaitForOutput("stopped", 1s));
    EXPECT_FALSE(std::filesystem::exists(dir.Join("tavrindns-ctl")));
  }
}

TEST_F(DevAgent, NoAgentMeansAnOpenErrorAtOnce) {
  auto client = ctl::Dial("tavrindns-ctl");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "open " + dir.Join("tavrindns-ctl") + ": No such file or directory");
}

}  // namespace
}  // namespace tavrin
