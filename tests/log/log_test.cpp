#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dir/dir.h"
#include "log/format.h"
#include "log/memory_writer.h"
#include "support/temp_dir.h"

namespace tavrin::log {
namespace {

using test::AfterTime;
using test::MemoryWriter;

// A path written with '/' in the system's own separators, as the data
// directory gives them.
std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/',
               static_cast<char>(std::filesystem::path::preferred_separator));
  return path;
}

// Points the process logger at memory; every test runs in a process of its own.
struct ProcessLogger : testing::Test {
  ProcessLogger() { StandardLogger().SetOutputs({sink}); }
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(AfterTime(l));
    return out;
  }
  std::shared_ptr<MemoryWriter> sink = std::make_shared<MemoryWriter>();
};

TEST_F(ProcessLogger, ModuleLoggerCarriesModuleAndAt) {
  GetLogger("pkg.client", "run").Warn("a");
  GetLogger("service").Warn("b");
  EXPECT_EQ(written(),
            (std::vector<std::string>{"level=warning msg=a at=\"run()\" module=pkg.client\n",
                                      "level=warning msg=b module=service\n"}));
}

TEST_F(ProcessLogger, StartsAtInfoUntilSetup) {
  EXPECT_EQ(StandardLogger().GetLevel(), Level::INFO_LEVEL);
  log::Setup(false);
  EXPECT_EQ(StandardLogger().GetLevel(), Level::WARNING_LEVEL);
  EXPECT_EQ(DefaultLevel(), Level::WARNING_LEVEL);
}

TEST_F(ProcessLogger, SetDevInAProductionStart) {
  log::Setup(false);
  auto e = GetLogger("service", "X");
  e.Debug("hidden before");
  SetDev(true);
  e.Debug("shown");
  SetDev(false);
  e.Debug("hidden after");
  EXPECT_EQ(written(), (std::vector<std::string>{
                           "level=warning msg=\"setting dev mode\" new value=true\n",
                           "level=debug msg=shown at=\"X()\" module=service\n",
                           "level=warning msg=\"reverting to default log level warning\" "
                           "new value=false\n"}));
}

TEST_F(ProcessLogger, SetDevOffAfterADevStartKeepsDebug) {
  log::Setup(true);
  SetDev(false);
  GetLogger("service").Debug("still shown");
  EXPECT_EQ(written(),
            (std::vector<std::string>{"level=warning msg=\"reverting to default log level debug\" "
                                      "new value=false\n",
                                      "level=debug msg=\"still shown\" module=service\n"}));
}

TEST(LogFile, LiesInTheDataDirectorysLogsFolder) {
  dir::SetRootDir("/home/u/.config/");
  EXPECT_EQ(GetLogFile("app.log"), Native("/home/u/.config/tavrin/logs/tavrn-app.log"));
  EXPECT_EQ(CreateLogFile("app.log")->Filename(),
            Native("/home/u/.config/tavrin/logs/tavrn-app.log"));
}

TEST(SetupLogger, ProductionStartWritesWarningsToTheNewFile) {
  test::TempDir tmp;
  // The file is closed before its folder goes: Windows cannot remove a folder
  // with an open file in it.
  struct Detach {
    ~Detach() { StandardLogger().SetOutputs({StderrWriter()}); }
  } detach;
  dir::SetRootDir(tmp.Path());
  log::Setup(false);
  setupLogger("app.log", false);
  GetLogger("service").Info("filtered");
  GetLogger("service").Error("kept");
  const std::string file = tmp.Join("tavrin/logs/tavrn-app.log");
  std::string content = test::ReadFile(file);
  auto nl = content.find('\n');
  ASSERT_NE(nl, std::string::npos) << content;
  // Windows paths have backslashes, so the value is quoted there.
  std::string shown;
  AppendValue(shown, Native(file));
  EXPECT_EQ(AfterTime(content.substr(0, nl + 1)),
            "level=warning msg=\"log file created\" file=" + shown + "\n");
  EXPECT_EQ(AfterTime(content.substr(nl + 1)), "level=error msg=kept module=service\n");
}

}  // namespace
}  // namespace tavrin::log
