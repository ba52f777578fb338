// devagent on Windows: its place, the agent's own pipe name, and its end on
// Ctrl+C.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "core/win32_text.h"
#include "ctl.h"
#include "support/child_process.h"
#include "tools/devagent.h"

namespace tavrin::test {

// Pipe names are one namespace for every program of the Wine session (of the
// machine, on Windows): each place has a name of its own.
struct AgentPlace::Impl {};

AgentPlace::AgentPlace() {
  static std::atomic<int> next{0};
  name_ = "tavrin-devagent-test-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(next++);
  path_ = ctl::PipePath(name_);
  options_ = {"--name", name_};
}

AgentPlace::~AgentPlace() = default;

std::string AgentPlace::NoAgentError() const {
  return "open " + path_ + ": " + core::WinReason(ERROR_FILE_NOT_FOUND);
}

// Beside this program.
std::string DevAgentBinary() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path.resize(path.find_last_of(L"\\/") + 1);
  return core::Narrow(path) + DEVAGENT_NAME;
}

std::vector<std::string> DevAgentKinds() {
  return {"byte", "message"};
}

std::vector<std::string> KindOptions(const std::string& kind) {
  if (kind == "message") return {"--message"};
  return {};
}

bool IsOfKind(const ctl::winio::Conn& conn, const std::string& kind) {
  bool message = dynamic_cast<const ctl::winio::MessageConn*>(&conn) != nullptr;
  return kind == (message ? "message" : "byte");
}

namespace {

using namespace std::chrono_literals;

// Ctrl+C only: Wine cannot generate Ctrl+Break (GenerateConsoleCtrlEvent fails
// with ERROR_INVALID_HANDLE) nor close a console that has no window.
TEST(DevAgentOnWindows, EndsCleanlyOnCtrlCAndItsPipeIsGone) {
  AgentPlace place;
  std::vector<std::string> argv{DevAgentBinary()};
  argv.insert(argv.end(), place.Options().begin(), place.Options().end());
  ChildProcess agent(argv);
  ASSERT_TRUE(agent.WaitForOutput("listening " + place.Path(), 10s)) << agent.Output();
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("stopped", 1s)) << agent.Output();
  auto client = ctl::Dial(place.Name());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), place.NoAgentError());
}

// A second agent under a name that is served already would share its clients:
// it is refused.
TEST(DevAgentOnWindows, ANameThatIsServedAlreadyIsRefused) {
  AgentPlace place;
  std::vector<std::string> argv{DevAgentBinary()};
  argv.insert(argv.end(), place.Options().begin(), place.Options().end());
  ChildProcess first(argv);
  ASSERT_TRUE(first.WaitForOutput("listening " + place.Path(), 10s)) << first.Output();
  ChildProcess second(argv);
  EXPECT_TRUE(second.WaitForOutput("error: listen " + place.Path() + ": ", 10s)) << second.Output();
  EXPECT_EQ(second.Stop(), 1) << second.Output();
  EXPECT_EQ(second.Count("listening"), 0u) << second.Output();
}

// Without options it is the agent: \\.\pipe\tavrindns-ctl. The suite holds
// that name alone (a CTest lock).
TEST(DevAgentOnWindows, ServesTheAgentsPipeByDefault) {
  ChildProcess agent({DevAgentBinary()});
  ASSERT_TRUE(agent.WaitForOutput(R"(listening \\.\pipe\tavrindns-ctl)", 10s)) << agent.Output();
  auto client = ctl::Dial("tavrindns-ctl");
  ASSERT_TRUE(client) << client.error().Message();
  auto data = (*client)->Send(
      core::Context(),
      {.Name = "start",
       .Data = ctl::StartRequest{.DOH = {"https://d.test/q"}, .UDP = {"127.0.0.2:53"}}.ToJson()});
  ASSERT_TRUE(data) << data.error().Message();
  ctl::StartResponse resp;
  ASSERT_TRUE(resp.FillFrom(*data));
  EXPECT_TRUE(resp.OK) << resp.Err;
  client->reset();
  EXPECT_TRUE(agent.WaitForOutput("connection 1 ended", 10s)) << agent.Output();
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

}  // namespace
}  // namespace tavrin::test
