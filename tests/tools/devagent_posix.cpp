// devagent on Linux: its place, and its end on signals.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "ctl.h"
#include "support/child_process.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "tools/devagent.h"

namespace tavrin::test {

// The same runtime folder for the agent and for the client in this process.
struct AgentPlace::Impl {
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.Path().c_str()};
};

AgentPlace::AgentPlace() : impl_(std::make_unique<Impl>()) {
  name_ = "tavrindns-ctl";
  path_ = impl_->dir.Join(name_);
  env_ = {{"XDG_RUNTIME_DIR", impl_->dir.Path()}};
}

AgentPlace::~AgentPlace() = default;

std::string AgentPlace::NoAgentError() const {
  return "open " + path_ + ": No such file or directory";
}

std::string DevAgentBinary() {
  return DEVAGENT_BINARY;
}

std::vector<std::string> DevAgentKinds() {
  return {"socket"};
}

std::vector<std::string> KindOptions(const std::string&) {
  return {};
}

bool IsOfKind(const ctl::winio::Conn& conn, const std::string& kind) {
  return kind == "socket" && dynamic_cast<const ctl::winio::MessageConn*>(&conn) == nullptr;
}

namespace {

using namespace std::chrono_literals;

TEST(DevAgentOnLinux, EndsCleanlyOnSignalsAndRemovesItsSocket) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    AgentPlace place;
    ChildProcess agent({DevAgentBinary()}, place.Env());
    ASSERT_TRUE(agent.WaitForOutput("listening " + place.Path(), 10s)) << agent.Output();
    EXPECT_EQ(agent.Stop(sig), 0) << agent.Output();
    EXPECT_TRUE(agent.WaitForOutput("stopped", 1s)) << agent.Output();
    EXPECT_FALSE(std::filesystem::exists(place.Path()));
  }
}

}  // namespace
}  // namespace tavrin::test
