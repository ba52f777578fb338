// The framework's logger over a handler.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "loomview/loomview.h"

namespace loomview {
namespace {

// Keeps records with the groups and attributes it was made with applied:
// group names prefix the keys, as the program's own handlers do.
struct Sink {
  // Guards records, since handlers derived from one another share one Sink. The tests read records
  // without taking it, once their logging calls have returned.
  std::mutex mu;
  std::vector<Record> records;
};

class RecordingHandler : public Handler {
 public:
  RecordingHandler(std::shared_ptr<Sink> sink, int minLevel, std::string prefix = "",
                   std::vector<Attr> attrs = {})
      : sink_(std::move(sink)),
        min_(minLevel),
        prefix_(std::move(prefix)),
        attrs_(std::move(attrs)) {}
  // The bound is inclusive: a record at exactly min_ is wanted.
  bool Enabled(const core::Context&, int level) const override { return level >= min_; }
  core::Result<void> Handle(const core::Context&, const Record& record) override {
    Record copy = record;
    // Only the record's own keys get the prefix here. Those in attrs_ already carry the prefix in
    // force when they were added, so this has to run before the insert or they would be prefixed
    // twice.
    for (Attr& a : copy.Attrs) a.Key = prefix_ + a.Key;
    copy.Attrs.insert(copy.Attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard lock(sink_->mu);
    sink_->records.push_back(std::move(copy));
    // Fails only after the record is stored, so each logging call that gets this far also tests
    // that the logger carries on past a failed handler.
    return core::Fail("handlers may fail; the logger goes on");
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override {
    auto all = attrs_;
    // The prefix is written into the key now, so a group opened later does not rename attributes
    // added before it.
    for (const Attr& a : attrs) all.push_back({prefix_ + a.Key, a.Value});
    return std::make_shared<RecordingHandler>(sink_, min_, prefix_, all);
  }
  std::shared_ptr<Handler> WithGroup(const std::string& name) const override {
    // Groups nest by appending: "a." and then "b" give "a.b.". Attributes gathered so far are
    // passed on as they are.
    return std::make_shared<RecordingHandler>(sink_, min_, prefix_ + name + ".", attrs_);
  }

 private:
  std::shared_ptr<Sink> sink_;
  int min_;
  std::string prefix_;
  std::vector<Attr> attrs_;
};

TEST(Logger, WritesRecordsAtOrAboveTheHandlersLevel) {
  auto sink = std::make_shared<Sink>();
  Logger logger(std::make_shared<RecordingHandler>(sink, LevelInfo));
  auto before = std::chrono::system_clock::now();
  logger.Debug("hidden");
  logger.Info("started", {{"name", std::string("probe")}});
  logger.Warn("odd");
  logger.Error("broken", {{"code", std::int64_t{7}}});
  // One above LevelWarn has no name of its own here, and must reach the handler as that same
  // number.
  logger.Log(core::Context::Background(), LevelWarn + 1, "between");
  // Five calls leave four records, as Debug lies below LevelInfo. The assertion ends the test on a
  // mismatch, which keeps the indexing below in range.
  ASSERT_EQ(sink->records.size(), 4u);
  const std::vector<std::pair<int, std::string>> expected{{LevelInfo, "started"},
                                                          {LevelWarn, "odd"},
                                                          {LevelError, "broken"},
                                                          {LevelWarn + 1, "between"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sink->records[i].Level, expected[i].first);
    EXPECT_EQ(sink->records[i].Message, expected[i].second);
    EXPECT_GE(sink->records[i].Time, before);
    EXPECT_EQ(sink->records[i].PC, 0u);
  }
  ASSERT_EQ(sink->records[0].Attrs.size(), 1u);
  EXPECT_EQ(sink->records[0].Attrs[0].Key, "name");
  EXPECT_EQ(std::get<std::string>(sink->records[0].Attrs[0].Value), "probe");
  EXPECT_EQ(std::get<std::int64_t>(sink->records[2].Attrs[0].Value), 7);
}

TEST(Logger, WithAndWithGroupMakeNewLoggersAndLeaveTheOriginal) {
  auto sink = std::make_shared<Sink>();
  Logger base(std::make_shared<RecordingHandler>(sink, LevelDebug));
  Logger asset = base.With({{"app", std::string("probe")}}).WithGroup("asset");
  asset.Debug("asset request", {{"path", std::string("/")}, {"status", std::int64_t{200}}});
  // Logged after asset was derived, so a prefix or attribute that leaked back into base would show
  // up in the second record.
  base.Debug("plain", {{"path", std::string("/x")}});
  ASSERT_EQ(sink->records.size(), 2u);
  std::vector<std::string> keys;
  for (const Attr& a : sink->records[0].Attrs) keys.push_back(a.Key);
  // "app" was added before the group opened and stays bare, while the two keys logged inside it
  // gain "asset.".
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "asset.path", "asset.status"}));
  ASSERT_EQ(sink->records[1].Attrs.size(), 1u);
  EXPECT_EQ(sink->records[1].Attrs[0].Key, "path");
  EXPECT_NE(asset.GetHandler(), base.GetHandler());
}

TEST(Logger, WithoutAHandlerDropsEverything) {
  Logger logger(nullptr);
  logger.Error("nowhere");
  // Deriving must cope with the missing handler too, and give a logger that still has none.
  Logger derived = logger.With({{"k", true}}).WithGroup("g");
  derived.Info("still nowhere");
  EXPECT_EQ(derived.GetHandler(), nullptr);
}

}  // namespace
}  // namespace loomview
