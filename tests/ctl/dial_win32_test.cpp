// Where the agent's pipe lies on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include "ctl.h"
#include "ctl/pipe_server_win32.h"

namespace ctl {
namespace {

TEST(Dial, TheAgentsPipeIsInThePipeNamespace) {
  EXPECT_EQ(PipePath("tavrindns-ctl"), R"(\\.\pipe\tavrindns-ctl)");

  auto none = Dial("tavrin-test-nobody-serves-this");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), R"(open \\.\pipe\tavrin-test-nobody-serves-this: )" +
                                        test::SystemText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace ctl
