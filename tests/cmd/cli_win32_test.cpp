// tavrin.exe itself, started as a program starts it, for a user whose
// application data lies in a folder named in Persian letters.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cmd/log_lines.h"
#include "core/win32_text.h"
#include "loomview/win32/webview2.h"
#include "support/app_data_win32.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

struct TavrinRun {
  int exitCode = -1;
  std::string output;  // standard output and error together
  std::string logFile;
  bool logExists = false;
  std::string log;  // without the remote fetch's lines
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using test::WithoutRemoteFetch;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A value as the log quotes it: a Windows path holds backslashes.
std::string logQuoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

class TavrinExe : public testing::Test {
 protected:
  TavrinRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_EXE);
    TavrinRun run;
    {
      test::ChildProcess tavrin(args);
      EXPECT_TRUE(tavrin.Exited(60s)) << "still running: " << tavrin.Output();
      run.exitCode = tavrin.Stop();
      run.output = tavrin.Output();
    }
    run.logFile = appData + "\\tavrin\\logs\\tavrn-app.log";
    run.logExists = std::filesystem::exists(std::filesystem::path(core::Widen(run.logFile)));
    if (run.logExists) run.log = WithoutRemoteFetch(test::ReadFile(run.logFile));
    return run;
  }
  // A start goes on to the window; with no WebView2 runtime that ends at once.
  // Where one is installed the window would stay: those cases are for Wine.
  void SkipWhereTheWindowWouldOpen() {
    if (loomview::win32::FindWebView2(L"")) GTEST_SKIP() << "a WebView2 runtime is installed here";
  }

  test::TempDir tmp;
  const std::string appData = tmp.Path() + "\\کاربر\\AppData\\Roaming";
  test::RedirectedAppData redirect{appData};
};

TEST_F(TavrinExe, HelpPrintsTheOptionsAndRunsNothing) {
  ASSERT_TRUE(redirect.Ok());
  for (const char* flag : {"--help", "-h"}) {
    TavrinRun run = Run({flag});
    EXPECT_EQ(run.exitCode, 0) << flag;
    for (const char* part :
         {"Tavrin GUI client", "--dev", "run in dev mode", "-h,--help", "help for tavrin",
          "--hidden", "start with the window hidden (tray only)"}) {
      EXPECT_TRUE(contains(run.output, part)) << flag << " lacks " << part << ": " << run.output;
    }
    EXPECT_FALSE(run.logExists) << flag;
    EXPECT_FALSE(contains(run.output, "config initialized")) << run.output;
  }
}

TEST_F(TavrinExe, BadCommandLinesExitOneWithoutLogFile) {
  ASSERT_TRUE(redirect.Ok());
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"}, {"-x"}, {"--dev=yes"}, {"file.txt", "--unknown=1"}, {"--ناشناخته"}};
  for (const auto& args : cases) {
    TavrinRun run = Run(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_TRUE(contains(run.output, "Usage")) << run.output;
    EXPECT_TRUE(contains(run.output, "Error: ")) << run.output;
    EXPECT_FALSE(run.logExists) << args[0];
    EXPECT_FALSE(contains(run.output, "config initialized")) << run.output;
  }
  // The option is named back as it was typed: the command line is read wide.
  EXPECT_TRUE(contains(Run({"--ناشناخته"}).output, "--ناشناخته"));
}

TEST_F(TavrinExe, AStartCreatesTheLogInTheUsersApplicationData) {
  ASSERT_TRUE(redirect.Ok());
  SkipWhereTheWindowWouldOpen();
  TavrinRun run = Run({});
  // No runtime for the window: the run ends with an error.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  ASSERT_TRUE(run.logExists) << run.output;
  // First the note with the file's path, once, and nothing below warning.
  const std::string created =
      " level=warning msg=\"log file created\" file=" + logQuoted(run.logFile);
  EXPECT_EQ(run.log.find(created + "\n"), run.log.find(" level=")) << run.log;
  EXPECT_EQ(occurrences(run.log, "log file created"), 1u) << run.log;
  EXPECT_TRUE(contains(run.log, "level=error msg=\"Microsoft Edge WebView2 Runtime missing\""))
      << run.log;
  EXPECT_TRUE(contains(run.log, "level=error msg=error at=\"run()\"")) << run.log;
  EXPECT_FALSE(contains(run.log, "level=info")) << run.log;
  EXPECT_FALSE(contains(run.log, "level=debug")) << run.log;
  // Before the file existed, entries went to standard error at info.
  EXPECT_TRUE(contains(run.output, "level=info msg=\"config initialized: {DevMode:false"))
      << run.output;
}

TEST_F(TavrinExe, ADevStartLogsDebugToTheFileAndStandardOutput) {
  ASSERT_TRUE(redirect.Ok());
  SkipWhereTheWindowWouldOpen();
  TavrinRun run = Run({"--dev"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  ASSERT_TRUE(run.logExists) << run.output;
  EXPECT_TRUE(contains(run.log, "level=debug msg=\"starting tavrin\"")) << run.log;
  // Every line of the file went to the output too.
  for (std::size_t at = 0; at < run.log.size();) {
    std::size_t end = run.log.find('\n', at);
    const std::string line = run.log.substr(at, end - at);
    EXPECT_TRUE(contains(run.output, line)) << line;
    at = end + 1;
  }
  EXPECT_TRUE(contains(run.output, "config initialized: {DevMode:true")) << run.output;
}

}  // namespace
}  // namespace tavrin
