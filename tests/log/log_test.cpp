#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dir/dir.h"
#include "log/format.h"
#include "log/memory_writer.h"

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

// A logger of the test's own, writing to memory.
struct ProcessLogger : testing::Test {
  ProcessLogger() { logger.SetOutputs({sink}); }
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(AfterTime(l));
    return out;
  }
  std::shared_ptr<MemoryWriter> sink = std::make_shared<MemoryWriter>();
  Logger logger;
};

TEST_F(ProcessLogger, ModuleLoggerCarriesModuleAndAt) {
  GetLogger(logger, "pkg.client", "run").Warn("a");
  GetLogger(logger, "service").Warn("b");
  EXPECT_EQ(written(),
            (std::vector<std::string>{"level=warning msg=a at=\"run()\" module=pkg.client\n",
                                      "level=warning msg=b module=service\n"}));
}

TEST_F(ProcessLogger, StartsAtInfoUntilSetup) {
  EXPECT_EQ(logger.GetLevel(), Level::INFO_LEVEL);
  log::Setup(logger, false);
  EXPECT_EQ(logger.GetLevel(), Level::WARNING_LEVEL);
  EXPECT_EQ(logger.DefaultLevel(), Level::WARNING_LEVEL);
}

TEST_F(ProcessLogger, SetDevInAProductionStart) {
  log::Setup(logger, false);
  auto e = GetLogger(logger, "service", "X");
  e.Debug("hidden before");
  SetDev(logger, true);
  e.Debug("shown");
  SetDev(logger, false);
  e.Debug("hidden after");
  EXPECT_EQ(written(), (std::vector<std::string>{
                           "level=warning msg=\"setting dev mode\" new value=true\n",
                           "level=debug msg=shown at=\"X()\" module=service\n",
                           "level=warning msg=\"reverting to default log level warning\" "
                           "new value=false\n"}));
}

TEST_F(ProcessLogger, SetDevOffAfterADevStartKeepsDebug) {
  log::Setup(logger, true);
  SetDev(logger, false);
  GetLogger(logger, "service").Debug("still shown");
  EXPECT_EQ(written(),
            (std::vector<std::string>{"level=warning msg=\"reverting to default log level debug\" "
                                      "new value=false\n",
                                      "level=debug msg=\"still shown\" module=service\n"}));
}

TEST(LogFile, LiesInTheDataDirectorysLogsFolder) {
  const dir::DataRoot root("/home/u/.config/");
  EXPECT_EQ(GetLogFile(root, "app.log"), Native("/home/u/.config/tavrin/logs/tavrn-app.log"));
  EXPECT_EQ(CreateLogFile(root, "app.log")->Filename(),
            Native("/home/u/.config/tavrin/logs/tavrn-app.log"));
}

}  // namespace
}  // namespace tavrin::log
