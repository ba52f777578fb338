// The framework's records as they land in the process log: levels, fields,
// groups, and what the level filter lets through.
#include "client/slog_handler.h"

#include <gtest/gtest.h>

#include "log/memory_writer.h"

namespace tavrin::client {
namespace {

using loomview::Attr;
using loomview::Record;
using namespace std::chrono_literals;

// Feeds records to a handler that writes through a process logger, and compares the text that
// lands in memory. The fixture's handler and logger stay joined: a level change made on the logger
// shows in the handler's next call, so the tests switch levels there and never rebuild the
// handler. Lines pile up in the shared writer, and Last() reads the newest one, without its time.
struct Bridge : testing::Test {
  // The body runs after the members below are built, so the handler already exists when the output
  // and level are set, and still has to follow them.
  Bridge() {
    logger.SetOutputs({out});
    log::Setup(logger, false);  // production: warning
  }
  // The written line without its time pair.
  std::string Last() const {
    auto lines = out->Lines();
    // With nothing written the result is empty, so a comparison fails cleanly where back() on an
    // empty list would be undefined.
    return lines.empty() ? "" : test::AfterTime(lines.back());
  }
  std::shared_ptr<test::MemoryWriter> out = std::make_shared<test::MemoryWriter>();
  // Must stay above the handler, which is constructed from it.
  log::Logger logger;
  std::shared_ptr<loomview::Handler> handler = std::make_shared<SLogHandler>(logger);
};

TEST_F(Bridge, LevelsMapOntoTheProcessLoggersAndItsFilterHolds) {
  struct Case {
    int level;
    bool enabledInProduction;
    std::string written;  // under debug
  };
  // The levels 2 and 12 match none of the named ones and are written as info. So 12, though a high
  // number, is held back in production.
  const Case cases[] = {
      {loomview::LevelDebug, false, "level=debug"},
      {loomview::LevelInfo, false, "level=info"},
      {2, false, "level=info"},
      {loomview::LevelWarn, true, "level=warning"},
      {loomview::LevelError, true, "level=error"},
      {12, false, "level=info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Undoes the dev switch left on by the case before.
    log::Setup(logger, false);
    EXPECT_EQ(handler->Enabled(core::Context(), c.level), c.enabledInProduction);
    // Earlier cases leave their lines behind, so the check is on growth: the warning case starts
    // at 3 lines and must reach 4 in production.
    const std::size_t before = out->Lines().size();
    // A record the filter drops still counts as handled: the call succeeds and no line appears.
    ASSERT_TRUE(
        handler->Handle(core::Context(), Record{.Level = c.level, .Message = "m", .Attrs = {}}));
    EXPECT_EQ(out->Lines().size(), before + (c.enabledInProduction ? 1 : 0));
    // The dev switch lets debug records through with no change to the handler.
    log::SetDev(logger, true);
    EXPECT_TRUE(handler->Enabled(core::Context(), c.level));
    ASSERT_TRUE(
        handler->Handle(core::Context(), Record{.Level = c.level, .Message = "m", .Attrs = {}}));
    EXPECT_EQ(Last(), c.written + " msg=m module=loomview\n");
  }
}

TEST_F(Bridge, RecordsBecomeFieldsUnderTheirGroups) {
  // Without this the debug and info cases would be filtered out, and Last() would return an older
  // line.
  log::SetDev(logger, true);
  const auto t = std::chrono::system_clock::time_point(1'765'782'232'125'000'000ns);
  struct Case {
    std::shared_ptr<loomview::Handler> h;
    Record record;
    std::string line;
  };
  // Fields are expected in order of their names, with module sorted among them. Code given as 200
  // and then 404 leaves the single field asset.code=404. An empty attribute is dropped from a
  // record but not from WithAttrs, where it shows as the bare prefix "g." with a nil value.
  const Case cases[] = {
      // No time and no code position: neither field.
      {handler,
       {.Level = loomview::LevelInfo, .Message = "plain", .Attrs = {}},
       "level=info msg=plain module=loomview\n"},
      {handler,
       {.Time = t, .Level = loomview::LevelInfo, .Message = "at", .PC = 4096, .Attrs = {}},
       "level=info msg=at fields.time=\"2025-12-15 07:03:52.125 +0000 UTC\" module=loomview "
       "pc=4096\n"},
      // Groups prefix attributes, never time or pc; empty attributes vanish;
      // the last of one key wins.
      {handler->WithGroup("asset"),
       {.Level = loomview::LevelDebug,
        .Message = "asset request",
        .Attrs = {{"path", std::string("/x.png")},
                  {"", {}},
                  {"code", std::int64_t{200}},
                  {"code", std::int64_t{404}},
                  {"took", std::chrono::nanoseconds(1500us)}}},
       "level=debug msg=\"asset request\" asset.code=404 asset.path=/x.png asset.took=1.5ms "
       "module=loomview\n"},
      {handler->WithGroup("asset")->WithGroup("request"),
       {.Level = loomview::LevelWarn, .Message = "w", .Attrs = {{"ok", false}, {"ratio", 0.5}}},
       "level=warning msg=w asset.request.ok=false asset.request.ratio=0.5 module=loomview\n"},
      // Attributes added before a group keep the prefix of their time.
      {handler->WithAttrs({{"window", std::string("main")}})
           ->WithGroup("g")
           ->WithAttrs({{"id", std::uint64_t{7}}, {"", {}}}),
       {.Level = loomview::LevelError, .Message = "e", .Attrs = {{"k", std::string("v")}}},
       "level=error msg=e g.=\"<nil>\" g.id=7 g.k=v module=loomview window=main\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.h->Handle(core::Context(), c.record));
    EXPECT_EQ(Last(), c.line);
  }
}

TEST_F(Bridge, HandlersDoNotChange) {
  log::SetDev(logger, true);
  auto grouped = handler->WithGroup("a");
  // Nothing is logged through this one. Making it must leave its parent alone, so the parent's
  // line below has a.x but no a.k.
  auto withAttrs = grouped->WithAttrs({{"k", std::string("v")}});
  // No level is given, and the line comes out at info.
  ASSERT_TRUE(handler->Handle(core::Context(), Record{.Message = "root", .Attrs = {{"x", true}}}));
  EXPECT_EQ(Last(), "level=info msg=root module=loomview x=true\n");
  ASSERT_TRUE(grouped->Handle(core::Context(), Record{.Message = "g", .Attrs = {{"x", true}}}));
  EXPECT_EQ(Last(), "level=info msg=g a.x=true module=loomview\n");
}

TEST(JoinGroup, PrefixesOnlyWhenAGroupIsOpen) {
  // With no group open there is no leading dot.
  EXPECT_EQ(joinGroup("", "asset"), "asset");
  EXPECT_EQ(joinGroup("asset", "request"), "asset.request");
}

}  // namespace
}  // namespace tavrin::client
