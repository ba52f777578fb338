// Ctrl+C to the console, and the quit request that installers send, end
// tavrin the way the tray's quit entry does: the quit task runs and the
// program ends by itself, also when the request came before the task was
// watching.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "client/quit_signals.h"
#include "support/child_process.h"

namespace tavrin::client {
namespace {

using namespace std::chrono_literals;

TEST(QuitSignals, CtrlCRunsTheQuitTask) {
  for (const char* when : {"--watch-at-once", "--watch-late"}) {
    test::ChildProcess probe({QUIT_PROBE, when});
    ASSERT_TRUE(probe.WaitForOutput("ready\n", 30s)) << probe.Output();
    // Ctrl+C (Wine cannot send Ctrl+Break). Ended by itself with 0: not
    // terminated (-1), not given up waiting (3), not ended by the system.
    EXPECT_EQ(probe.Stop(), 0) << when << ": " << probe.Output();
    EXPECT_NE(probe.Output().find("quit " + std::to_string(SIGINT) + "\n"), std::string::npos)
        << when << ": " << probe.Output();
  }
}

TEST(QuitSignals, TheQuitRequestRunsTheQuitTaskOfEveryCopy) {
  for (const char* when : {"--watch-at-once", "--watch-late"}) {
    // Two copies, as two starts of the program make: one request quits both.
    test::ChildProcess first({QUIT_PROBE, when});
    test::ChildProcess second({QUIT_PROBE, when});
    ASSERT_TRUE(first.WaitForOutput("ready\n", 30s)) << first.Output();
    ASSERT_TRUE(second.WaitForOutput("ready\n", 30s)) << second.Output();
    HANDLE request = OpenEventW(EVENT_MODIFY_STATE, FALSE, kQuitRequestName);
    ASSERT_NE(request, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(request));
    // Only setting it: the request gives no other right to whoever opens it.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, kQuitRequestName), nullptr);
    CloseHandle(request);
    for (test::ChildProcess* probe : {&first, &second}) {
      ASSERT_TRUE(probe->Exited(10s)) << when << ": " << probe->Output();
      EXPECT_EQ(probe->Stop(), 0) << when << ": " << probe->Output();
      EXPECT_NE(probe->Output().find("quit " + std::to_string(SIGTERM) + "\n"), std::string::npos)
          << when << ": " << probe->Output();
    }
    // Once every copy has ended, the name is gone: how an installer knows.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kQuitRequestName), nullptr);
  }
}

}  // namespace
}  // namespace tavrin::client
