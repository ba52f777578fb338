#include "log/logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/memory_writer.h"

namespace tavrin::log {
namespace {

using test::AfterTime;
using test::MemoryWriter;

struct LoggerFixture : testing::Test {
  LoggerFixture() {
    logger.SetOutputs({sink});
    logger.SetExitFunc([this](int code) { exitCodes.push_back(code); });
  }
  Logger logger;
  std::shared_ptr<MemoryWriter> sink = std::make_shared<MemoryWriter>();
  std::vector<int> exitCodes;
};

// Counts how often it is formatted, to show filtered calls format nothing.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace tavrin::log

template <>
struct fmt::formatter<tavrin::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const tavrin::log::Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace tavrin::log {
namespace {

TEST_F(LoggerFixture, WritesOnlyLevelsUpToTheLoggersLevel) {
  Entry e(logger);
  logger.SetLevel(Level::WARNING_LEVEL);
  e.Trace("t");
  e.Debug("d");
  e.Info("i");
  e.Warn("w");
  e.Error("e");
  logger.SetLevel(Level::DEBUG_LEVEL);
  e.Debug("d2");
  e.Trace("t2");
  std::vector<std::string> got;
  for (const auto& l : sink->Lines()) got.push_back(AfterTime(l));
  EXPECT_EQ(got, (std::vector<std::string>{"level=warning msg=w\n", "level=error msg=e\n",
                                           "level=debug msg=d2\n"}));
}

TEST_F(LoggerFixture, FilteredCallFormatsNothing) {
  int formatted = 0;
  logger.SetLevel(Level::WARNING_LEVEL);
  Entry(logger).Debugf("value {}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  Entry(logger).Warnf("value {}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(AfterTime(sink->All()), "level=warning msg=\"value costly\"\n");
}

TEST_F(LoggerFixture, EntryFieldsAccumulateAndLaterValuesReplace) {
  Entry base = Entry(logger).WithField("module", "service");
  Entry more = base.WithField("at", "Start()").WithField("module", "http");
  base.Info("a");
  more.WithError(core::NewError("no route")).Info("b");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(AfterTime(lines[0]), "level=info msg=a module=service\n");
  EXPECT_EQ(AfterTime(lines[1]),
            "level=info msg=b at=\"Start()\" error=\"no route\" module=http\n");
}

class RecordingHook : public Hook {
 public:
  RecordingHook(std::vector<Level> levels, std::shared_ptr<MemoryWriter> sink)
      : levels_(std::move(levels)), sink_(std::move(sink)) {}
  bool Wants(Level level) const override {
    return std::find(levels_.begin(), levels_.end(), level) != levels_.end();
  }
  core::Result<void> Fire(const Record& r) override {
    std::string fields;
    for (const auto& [k, v] : r.fields) fields += k + "=" + v.Text() + ";";
    seen.push_back(std::string(LevelName(r.level)) + "|" + std::string(r.message) + "|" + fields);
    linesWrittenBefore.push_back(sink_->Lines().size());
    if (fail) return core::Fail("hook down");
    return {};
  }
  std::vector<std::string> seen;
  std::vector<std::size_t> linesWrittenBefore;
  bool fail = false;

 private:
  std::vector<Level> levels_;
  std::shared_ptr<MemoryWriter> sink_;
};

TEST_F(LoggerFixture, HooksFireForTheirLevelsBeforeTheLineIsWritten) {
  auto hook = std::make_shared<RecordingHook>(
      std::vector<Level>{Level::ERROR_LEVEL, Level::WARNING_LEVEL}, sink);
  logger.AddHook(hook);
  Entry e = Entry(logger).WithField("k", 1);
  e.Info("not hooked");
  e.Warn("w");
  e.Error("e");
  EXPECT_EQ(hook->seen, (std::vector<std::string>{"warning|w|k=1;", "error|e|k=1;"}));
  // Before each hooked entry's own line: 1 line (the info) then 2.
  EXPECT_EQ(hook->linesWrittenBefore, (std::vector<std::size_t>{1, 2}));
}

TEST_F(LoggerFixture, FailingHookDoesNotLoseTheLine) {
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::ERROR_LEVEL}, sink);
  hook->fail = true;
  logger.AddHook(hook);
  Entry(logger).Error("still written");
  EXPECT_EQ(AfterTime(sink->All()), "level=error msg=\"still written\"\n");
}

TEST_F(LoggerFixture, FailedOutputSkipsTheOutputsAfterIt) {
  auto first = std::make_shared<MemoryWriter>();
  auto second = std::make_shared<MemoryWriter>();
  logger.SetOutputs({first, second});
  first->SetFailing(true);
  Entry(logger).Info("lost");
  EXPECT_TRUE(second->Lines().empty());
  // The next entry tries again.
  first->SetFailing(false);
  Entry(logger).Info("kept");
  EXPECT_EQ(first->Lines().size(), 1u);
  EXPECT_EQ(second->Lines().size(), 1u);
}

TEST_F(LoggerFixture, FatalRunsExitHandlersInOrderThenExitsWithOne) {
  std::vector<std::string> calls;
  logger.RegisterExitHandler([&] { calls.push_back("flush events"); });
  logger.RegisterExitHandler([] { throw std::runtime_error("handler broke"); });
  logger.RegisterExitHandler([&] { calls.push_back("flush logs"); });
  logger.SetExitFunc([&](int code) { calls.push_back("exit " + std::to_string(code)); });
  Entry(logger).Fatal("config not initialized");
  EXPECT_EQ(calls, (std::vector<std::string>{"flush events", "flush logs", "exit 1"}));
  EXPECT_EQ(AfterTime(sink->All()), "level=fatal msg=\"config not initialized\"\n");
}

TEST_F(LoggerFixture, PanicExitsWithTwoAfterWriting) {
  Entry(logger).Panic("failed to get remote config");
  EXPECT_EQ(exitCodes, std::vector<int>{2});
  EXPECT_EQ(AfterTime(sink->All()), "level=panic msg=\"failed to get remote config\"\n");
}

TEST(LoggerExit, FatalAndPanicEndTheRealProcess) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetLevel(Level::WARNING_LEVEL);
        logger.RegisterExitHandler([] { (void)!write(2, "handler ran\n", 12); });
        Entry(logger).Fatal("bye");
      },
      testing::ExitedWithCode(1), "level=fatal msg=bye\nhandler ran");
  EXPECT_EXIT(
      {
        Logger logger;
        Entry(logger).Panic("gone");
      },
      testing::ExitedWithCode(2), "level=panic msg=gone");
}

TEST_F(LoggerFixture, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      Entry e = Entry(logger).WithField("thread", t);
      for (int i = 0; i < kEach; ++i) e.WithField("i", i).Info("a message long enough to tear");
    });
  }
  for (auto& th : threads) th.join();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& l : lines) {
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    EXPECT_NE(l.find("msg=\"a message long enough to tear\" i="), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace tavrin::log
