// Where the agent's socket lies on Linux.
#include <gtest/gtest.h>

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

TEST(Dial, WithoutARuntimeFolderTheSocketIsInTmp) {
  EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(PipePath("tavrindns-ctl"), "/tmp/tavrindns-ctl");
}

}  // namespace
}  // namespace ctl
