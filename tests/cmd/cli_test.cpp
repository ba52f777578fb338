// The command line, run against the real executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/log_lines.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

// Starts the built program in a throwaway configuration folder with no display, then checks its
// exit code, its two output streams and its log file. runTavrin gathers all of these into one
// value after the process has ended, and the tests compare them. Which stream an entry reaches
// depends on when it is written: the configuration note goes to standard error before the log file
// exists, later entries go to the file, and a dev start repeats those on standard output.
struct TavrinRun {
  test::ProcessResult result;
  std::string logFile;
  bool logExists;
  std::string log;
};

using test::WithoutRemoteFetch;

// The arguments are taken by value because the program's path is put in front of them. The caller
// keeps ownership of the folder, so two runs can share one.
TavrinRun runTavrin(const test::TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), TAVRIN_BINARY);
  TavrinRun run;
  // No display: the window cannot open, and the run ends as the event loop's
  // failure makes it end.
  run.result = test::RunProcess(
      args, {{"XDG_CONFIG_HOME", home.Path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  run.logFile = home.Join("tavrin/logs/tavrn-app.log");
  // Kept apart from the text, since an empty text alone would not tell a missing file from an
  // empty one.
  run.logExists = std::filesystem::exists(run.logFile);
  // The remote fetch's lines are taken out so that the tests can compare whole logs and count
  // lines.
  run.log = WithoutRemoteFetch(test::ReadFile(run.logFile));
  return run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Cli, HelpPrintsTheOptionsAndRunsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    // A fresh folder for each flag, so a log file found afterwards can only come from this run.
    test::TempDir home;
    TavrinRun run = runTavrin(home, {flag});
    EXPECT_EQ(run.result.exitCode, 0) << flag;
    for (const char* part :
         {"Tavrin GUI client", "tavrin", "--dev", "run in dev mode", "-h,--help", "help for tavrin",
          "--hidden", "start with the window hidden (tray only)"}) {
      EXPECT_TRUE(contains(run.result.out, part)) << flag << " lacks " << part;
    }
    EXPECT_FALSE(run.logExists);
    // Not even the runtime configuration was made.
    EXPECT_FALSE(contains(run.result.err, "config initialized")) << run.result.err;
  }
}

TEST(Cli, BadCommandLinesExitOneWithoutLogFile) {
  // A plain argument does not end option parsing, so --unknown=1 after file.txt is still refused.
  // An empty value is not the same as a bare --dev, a trailing space spoils "true", and a bad
  // second --dev fails the line even after a good first one.
  const std::vector<std::vector<std::string>> cases = {{"--nope"},
                                                       {"--dev=maybe"},
                                                       {"-x"},
                                                       {"file.txt", "--unknown=1"},
                                                       {"--dev="},
                                                       {"--dev=2"},
                                                       {"--dev=yes"},
                                                       {"--dev=on"},
                                                       {"--dev=-1"},
                                                       {"--dev=true "},
                                                       {"--dev", "--dev=no"}};
  for (const auto& args : cases) {
    test::TempDir home;
    TavrinRun run = runTavrin(home, args);
    EXPECT_EQ(run.result.exitCode, 1) << args[0];
    EXPECT_TRUE(contains(run.result.err, "Usage")) << run.result.err;
    // The usage text belongs on standard error alone.
    EXPECT_TRUE(run.result.out.empty()) << run.result.out;
    EXPECT_FALSE(run.logExists) << args[0];
    EXPECT_FALSE(contains(run.result.err, "config initialized"));
  }
}

TEST(Cli, ProductionStartsWithoutADisplayLogTheFailureAndExitZero) {
  // These all mean a production start: no option, the accepted spellings of false, and plain
  // arguments, which are tolerated.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--dev=false"}, {"--dev=0"}, {"--dev=F"}, {"some-file.txt", "another"}};
  for (const auto& args : cases) {
    test::TempDir home;
    TavrinRun run = runTavrin(home, args);
    // The empty case has no first argument to name.
    std::string label = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(run.result.exitCode, 0) << label << run.result.err;
    // The checks below need the file's text. The next one compares two positions: the note must be
    // found exactly where the first " level=" stands, which makes it the first entry. A missing
    // note gives npos and fails against the error entries' position.
    ASSERT_TRUE(run.logExists) << label;
    // First the note with the file's path, then the event loop's failure, and
    // nothing below warning.
    EXPECT_EQ(run.log.find(" level=warning msg=\"log file created\" file=" + run.logFile + "\n"),
              run.log.find(" level="))
        << run.log;
    EXPECT_TRUE(contains(run.log, "level=error msg=\"cannot open the display\"")) << run.log;
    // The same failure is logged a second time as it leaves run(), yet the exit code stays 0.
    EXPECT_TRUE(contains(run.log,
                         "level=error msg=error at=\"run()\" error=\"cannot open the display\" "
                         "module=pkg.client\n"))
        << run.log;
    EXPECT_FALSE(contains(run.log, "level=info")) << run.log;
    EXPECT_FALSE(contains(run.log, "level=debug")) << run.log;
    EXPECT_TRUE(run.result.out.empty()) << label;
    // Before the file existed, entries went to standard error at info.
    EXPECT_TRUE(contains(run.result.err, "level=info msg=\"config initialized: {DevMode:false"))
        << run.result.err;
  }
}

TEST(Cli, DevStartWritesDebugToFileAndStandardOutput) {
  // The bare flag and the accepted spellings of true must behave alike.
  for (const char* flag : {"--dev", "--dev=true", "--dev=1", "--dev=TRUE", "--dev=t"}) {
    test::TempDir home;
    TavrinRun run = runTavrin(home, {flag});
    EXPECT_EQ(run.result.exitCode, 0) << flag;
    EXPECT_TRUE(contains(run.log, "level=warning msg=\"log file created\"")) << run.log;
    EXPECT_TRUE(contains(run.log, "level=debug msg=\"starting tavrin\"")) << run.log;
    // Standard output gets the same lines after the file.
    EXPECT_EQ(WithoutRemoteFetch(run.result.out), run.log) << flag;
    // This entry comes before the log file is set up, so it is looked for on standard error even
    // in dev mode.
    EXPECT_TRUE(contains(run.result.err, "config initialized: {DevMode:true"));
  }
}

TEST(Cli, EveryStartAppendsToTheSameLog) {
  // One folder for both runs, unlike the other tests, so the second start finds the first one's
  // file.
  test::TempDir home;
  TavrinRun first = runTavrin(home, {});
  TavrinRun second = runTavrin(home, {});
  const auto lines = [](const std::string& log) {
    return std::count(log.begin(), log.end(), '\n');
  };
  // Guards the next check, which two empty logs would pass as 0 == 2 * 0.
  EXPECT_GT(lines(first.log), 0);
  // The second text is the whole file: if the first run leaves 3 lines, it must hold 6.
  EXPECT_EQ(lines(second.log), 2 * lines(first.log)) << second.log;
  // Searching backwards from position 0 can match only at the start, so this asks that the first
  // run's text still opens the file unchanged.
  EXPECT_EQ(second.log.rfind(first.log, 0), 0u);
}

}  // namespace
}  // namespace tavrin
