// What logging costs the code that logs: a debug call that the level filters
// out (the common case in production), and a line that is formatted and
// written to a rotating file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "log/log.h"
#include "log/logger.h"
#include "log/rotating_writer.h"

namespace {

using namespace tavrin;

void BM_FilteredDebug(benchmark::State& state) {
  log::Logger logger;
  logger.SetLevel(log::Level::WARNING_LEVEL);
  log::Entry entry = log::Entry(logger).WithField("module", "service").WithField("at", "Start()");
  for (auto _ : state) {
    entry.Debugf("starting service {}", 42);
  }
}
BENCHMARK(BM_FilteredDebug);

void BM_FilteredDebugWithNewModuleLogger(benchmark::State& state) {
  log::Logger logger;
  logger.SetLevel(log::Level::WARNING_LEVEL);
  for (auto _ : state) {
    log::GetLogger(logger, "service", "Start").Debug("starting service");
  }
}
BENCHMARK(BM_FilteredDebugWithNewModuleLogger);

void BM_WrittenLine(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "tavrin-bench-log";
  std::filesystem::remove_all(dir);
  log::RotatingOptions options;
  options.filename = (dir / "tavrn-bench.log").string();
  auto file = std::make_shared<log::RotatingWriter>(options);
  log::Logger logger;
  logger.SetOutputs({file});
  logger.SetLevel(log::Level::DEBUG_LEVEL);
  log::Entry entry = log::Entry(logger).WithField("module", "service").WithField("at", "Start()");
  for (auto _ : state) {
    entry.WithField("ip", "203.0.113.7").Warn("public ip changed");
  }
  file.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WrittenLine);

}  // namespace

BENCHMARK_MAIN();
