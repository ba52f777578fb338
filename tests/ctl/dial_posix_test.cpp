// Where the agent's socket lies on Linux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ctl.h"
#include "ctl/agent_end.h"
#include "ctl/socket_support.h"

namespace ctl {
namespace {

using namespace ctl::test;

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Dial, FindsTheAgentInTheRuntimeFolder) {
  TempDir dir;
  EnvVar runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  EXPECT_EQ(PipePath("tavrindns-ctl"), dir.Path("tavrindns-ctl"));

  AgentListener listener(dir.Path("tavrindns-ctl"), "socket");
  auto client = Dial("tavrindns-ctl");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE(listener.Accept().Valid());

  auto none = Dial("absent");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "open " + dir.Path("absent") + ": " + std::strerror(ENOENT));
}

// A per-user agent (devagent, tests) wins over the system's agent in /run;
// with neither, the per-user path is tried, so the dial error names it.
TEST(Dial, ThePerUserAgentComesBeforeTheSystemAgent) {
  if (::access("/run", W_OK) != 0) GTEST_SKIP() << "/run is not writable here";
  TempDir dir;
  EnvVar runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  const std::string name = "tavrindns-test-" + std::to_string(::getpid());
  const std::string system = "/run/" + name;
  EXPECT_EQ(PipePath(name), dir.Path(name));
  {
    AgentListener systemAgent(system, "socket");
    EXPECT_EQ(PipePath(name), system);
    auto client = Dial(name);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_TRUE(systemAgent.Accept().Valid());

    AgentListener userAgent(dir.Path(name), "socket");
    EXPECT_EQ(PipePath(name), dir.Path(name));
    auto second = Dial(name);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_TRUE(userAgent.Accept().Valid());
  }
  EXPECT_EQ(PipePath(name), dir.Path(name));
}

// A socket in a folder every user may write to is never taken for the agent.
TEST(Dial, WithoutARuntimeFolderOnlyTheSystemAgentIsLookedFor) {
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    SCOPED_TRACE(runtime == nullptr ? "unset" : runtime);
    EnvVar variable("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(PipePath("tavrindns-ctl"), "/run/tavrindns-ctl");
  }
}

}  // namespace
}  // namespace ctl
