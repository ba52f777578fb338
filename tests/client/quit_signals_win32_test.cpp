// Ctrl+C to the console ends tavrin the way the tray's quit entry does: the
// quit task runs and the program ends by itself, also when the request came
// before the task was watching.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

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

}  // namespace
}  // namespace tavrin::client
