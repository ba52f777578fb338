// The Logs page's back end on real files, on every system: the newest lines
// of the current file and its rotated copies, following what is written, the
// clear, the copy to Downloads, and the bad input a log folder can hold.
#include "logpage/logs_page.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "log/rotating_writer.h"
#include "logpage/log_reader.h"
#include "service/fakes.h"
#include "service/front_service.h"
#include "support/temp_dir.h"

namespace tavrin::logpage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

fs::path P(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

void Put(const std::string& path, std::string_view bytes, bool append = false) {
  std::ofstream out(P(path), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A line as the program's logger writes it.
std::string Rec(int i) {
  return fmt::format("time=\"2025-03-01T13:50:{:02}+03:30\" level=warning msg=\"entry {}\"", i % 60,
                     i);
}

// Lines from..to-1 as the file holds them, each with its line feed.
std::string Recs(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += Rec(i) + "\n";
  return out;
}

std::vector<std::string> RecList(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(Rec(i));
  return out;
}

class LogsPageTest : public testing::Test {
 protected:
  std::string Dir() const { return tmp_.Path() + "/logs"; }
  std::string Current() const { return Dir() + "/tavrn-app.log"; }
  std::string Rotated(const char* stamp) const { return Dir() + "/tavrn-app-" + stamp + ".log"; }
  void SetUp() override { fs::create_directories(P(Dir())); }

  static std::chrono::system_clock::time_point Now() {
    return std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(10);
  }
  LogsPageOptions Options() {
    return {.logFile = Current(),
            .downloadsDir = [this]() -> core::Result<std::string> { return downloads_; },
            .openFolder = [this](const std::string& url) { opened_.push_back(url); },
            .now = Now};
  }
  LogsPage Page() { return LogsPage(Options()); }

  test::TempDir tmp_;
  std::string downloads_ = tmp_.Path() + "/Downloads";
  std::vector<std::string> opened_;
};

// ---- The newest lines --------------------------------------------------------

struct ReadCase {
  const char* label;
  const char* oldest;  // each file's content, "" when it is absent
  const char* older;
  const char* current;
  std::int64_t limit;
  std::vector<const char*> want;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.label;
}

class ReadLast : public LogsPageTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadLast, GivesTheNewestLinesOldestFirst) {
  const ReadCase& c = GetParam();
  if (*c.oldest) Put(Rotated("2025-03-01T08-00-00.000"), c.oldest);
  if (*c.older) Put(Rotated("2025-03-01T09-00-00.000"), c.older);
  if (*c.current) Put(Current(), c.current);
  const LogsView view = Page().ReadLogs(c.limit);
  EXPECT_THAT(view.lines, ElementsAreArray(std::vector<std::string>(c.want.begin(), c.want.end())));
}

const ReadCase kReadCases[] = {
    {"LimitLargerThanTheRecords", "", "", "a\nb\nc\n", 1000, {"a", "b", "c"}},
    {"LimitCutsTheOldest", "", "", "a\nb\nc\nd\n", 2, {"c", "d"}},
    {"SpreadOverRotatedCopies", "a\nb\n", "c\nd\n", "e\n", 4, {"b", "c", "d", "e"}},
    {"AllCopiesWhenTheLimitAllows", "a\nb\n", "c\n", "d\n", 100, {"a", "b", "c", "d"}},
    {"CurrentFileEmpty", "", "a\nb\n", "", 10, {"a", "b"}},
    {"OnlyRotatedCopies", "a\n", "b\n", "", 10, {"a", "b"}},
    // The writer has not finished the current file's last line yet.
    {"CurrentFileCutMidLine", "", "", "a\nb\nhalf a li", 10, {"a", "b"}},
    // A copy cut by a crash keeps its last line; it is not joined to the next file.
    {"RotatedCopyCutMidLine", "", "a\ncut off", "b\n", 10, {"a", "cut off", "b"}},
    {"WindowsLineEnds", "", "", "a\r\nb\r\n", 10, {"a", "b"}},
    {"EmptyLinesLeftOut", "", "", "\n\na\n\n\nb\n", 10, {"a", "b"}},
    {"NotRecordsStillLines",
     "",
     "",
     "plain text\n{\"json\": 1}\n",
     10,
     {"plain text", "{\"json\": 1}"}},
    // 0xff and a lone continuation byte, and a sequence cut short.
    {"BytesThatAreNotUtf8",
     "",
     "",
     "a\xff"
     "b\x80\n\xd8\n",
     10,
     {"a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD",
      "\xEF\xBF\xBD"}},
    {"PersianKeptAsItIs", "", "", "msg=\"سلام\"\n", 10, {"msg=\"سلام\""}},
    {"LimitBelowOneIsOne", "", "", "a\nb\n", 0, {"b"}},
};
INSTANTIATE_TEST_SUITE_P(Files, ReadLast, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LogsPageTest, MissingOrEmptyFolderGivesNoLinesAndNoCursor) {
  fs::remove_all(P(Dir()));
  LogsPage page = Page();
  LogsView view = page.ReadLogs(1000);
  EXPECT_THAT(view.lines, IsEmpty());
  EXPECT_EQ(view.cursor, "");
  fs::create_directories(P(Dir()));
  view = page.FollowLogs("", 1000);
  EXPECT_THAT(view.lines, IsEmpty());
  // The first file to appear is shown whole.
  Put(Current(), Recs(0, 3));
  view = page.FollowLogs(view.cursor, 1000);
  EXPECT_THAT(view.lines, ElementsAreArray(RecList(0, 3)));
  EXPECT_NE(view.cursor, "");
}

TEST_F(LogsPageTest, OtherFilesInTheFolderAreNotRead) {
  Put(Dir() + "/tavrn-app-2025-03-01.log", "not a copy\n");
  Put(Dir() + "/tavrn-other-2025-03-01T08-00-00.000.log", "another log\n");
  Put(Dir() + "/tavrn-app-2025-03-01T08-00-00.000.log.gz", "compressed\n");
  fs::create_directories(P(Rotated("2025-03-01T07-00-00.000")));  // a folder by that name
  Put(Current(), "mine\n");
  EXPECT_THAT(Page().ReadLogs(100).lines, ElementsAre("mine"));
}

TEST_F(LogsPageTest, LongLinesKeepTheirBeginning) {
  // One line over many blocks, one just over the cut, with Persian letters
  // where the cut falls.
  const std::string huge = "start " + std::string(3 * kBlockBytes, 'x');
  std::string persian = std::string(kMaxLineBytes - 1, 'y') + "سلام";
  Put(Current(), "before\n" + huge + "\n" + persian + "\nafter\n");
  const LogsView view = Page().ReadLogs(10);
  ASSERT_EQ(view.lines.size(), 4u);
  EXPECT_EQ(view.lines[0], "before");
  EXPECT_EQ(view.lines[1], huge.substr(0, kMaxLineBytes) + "…");
  // Cut before the letter that did not fit whole.
  EXPECT_EQ(view.lines[2], std::string(kMaxLineBytes - 1, 'y') + "…");
  EXPECT_EQ(view.lines[3], "after");
}

TEST_F(LogsPageTest, ManyLinesAcrossBlockEdges) {
  // Lines of every length around the block size, so that line feeds fall on
  // and beside the edges of the blocks read.
  std::string content;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    std::string line = fmt::format("{}:", i) + std::string(static_cast<std::size_t>(i % 97), 'z');
    content += line + "\n";
    want.push_back(line);
  }
  Put(Current(), content);
  EXPECT_THAT(Page().ReadLogs(100000).lines, ElementsAreArray(want));
  EXPECT_THAT(Page().ReadLogs(1234).lines, ElementsAreArray(want.end() - 1234, want.end()));
}

// ---- Following -------------------------------------------------------------

TEST_F(LogsPageTest, FollowGivesOnlyWhatWasWrittenSince) {
  Put(Current(), Recs(0, 5));
  LogsPage page = Page();
  LogsView view = page.ReadLogs(1000);
  ASSERT_THAT(view.lines, ElementsAreArray(RecList(0, 5)));

  LogsView more = page.FollowLogs(view.cursor, 1000);
  EXPECT_THAT(more.lines, IsEmpty());
  EXPECT_FALSE(more.reset);
  EXPECT_EQ(more.cursor, view.cursor);

  // Half a line is held back until its line feed comes.
  Put(Current(), Rec(5) + "\n" + Rec(6).substr(0, 10), /*append=*/true);
  more = page.FollowLogs(more.cursor, 1000);
  EXPECT_THAT(more.lines, ElementsAre(Rec(5)));
  Put(Current(), Rec(6).substr(10) + "\n", /*append=*/true);
  more = page.FollowLogs(more.cursor, 1000);
  EXPECT_THAT(more.lines, ElementsAre(Rec(6)));
  EXPECT_FALSE(more.reset);

  // More than the limit since: the newest of them.
  Put(Current(), Recs(7, 20), /*append=*/true);
  more = page.FollowLogs(more.cursor, 3);
  EXPECT_THAT(more.lines, ElementsAreArray(RecList(17, 20)));
}

TEST_F(LogsPageTest, FollowGoesOnThroughARotation) {
  Put(Current(), Recs(0, 3));
  LogsPage page = Page();
  const LogsView view = page.ReadLogs(1000);
  // More lines, then the writer's rotation, then the new file's lines.
  Put(Current(), Recs(3, 5), /*append=*/true);
  fs::rename(P(Current()), P(Rotated("2025-03-01T10-00-00.000")));
  Put(Current(), Recs(5, 7));
  const LogsView more = page.FollowLogs(view.cursor, 1000);
  EXPECT_THAT(more.lines, ElementsAreArray(RecList(3, 7)));
  EXPECT_FALSE(more.reset);
  // Two rotations between two looks.
  fs::rename(P(Current()), P(Rotated("2025-03-01T10-00-01.000")));
  Put(Current(), Recs(7, 8));
  fs::rename(P(Current()), P(Rotated("2025-03-01T10-00-02.000")));
  Put(Current(), Recs(8, 9));
  EXPECT_THAT(page.FollowLogs(more.cursor, 1000).lines, ElementsAreArray(RecList(7, 9)));
}

struct GoneCase {
  const char* label;
  // What happens to the file the cursor is in.
  void (*change)(const std::string& current);
};

void PrintTo(const GoneCase& c, std::ostream* os) {
  *os << c.label;
}

class FollowAfterTheFileWentAway : public LogsPageTest,
                                   public testing::WithParamInterface<GoneCase> {};

TEST_P(FollowAfterTheFileWentAway, ShowsTheNewestLinesAfresh) {
  Put(Current(), Recs(0, 4));
  LogsPage page = Page();
  const LogsView view = page.ReadLogs(1000);
  GetParam().change(Current());
  const LogsView more = page.FollowLogs(view.cursor, 2);
  EXPECT_TRUE(more.reset);
  EXPECT_THAT(more.lines, ElementsAre("new 1", "new 2"));
}

const GoneCase kGoneCases[] = {
    // A new file under the name; the old one's id may pass to it.
    {"DeletedAndMadeAgain",
     [](const std::string& current) {
       fs::remove(P(current));
       Put(current, "new 0\nnew 1\nnew 2\n");
     }},
    // Emptied and written again in place: the same id, a smaller size.
    {"TruncatedInPlace", [](const std::string& current) { Put(current, "new 1\nnew 2\n"); }},
    // The same id and size, other first bytes.
    {"RewrittenInPlace",
     [](const std::string& current) {
       const std::string tail = "\nnew 1\nnew 2\n";
       Put(current, "new 0" + std::string(Recs(0, 4).size() - 5 - tail.size(), '.') + tail);
     }},
};
INSTANTIATE_TEST_SUITE_P(Cursor, FollowAfterTheFileWentAway, testing::ValuesIn(kGoneCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LogsPageTest, FollowWithATextThatIsNoCursorStartsAfresh) {
  Put(Current(), Recs(0, 3));
  for (const char* bad : {"", "zzz", "1.2.3", "1.2.3.4.5", "1.999.3.4", "-1.2.3.4", "1.2.3.4"}) {
    SCOPED_TRACE(bad);
    const LogsView view = Page().FollowLogs(bad, 2);
    EXPECT_TRUE(view.reset);
    EXPECT_THAT(view.lines, ElementsAreArray(RecList(1, 3)));
  }
}

// The program's own writer rotating small files as fast as it can while the
// page follows: every line is seen once, in order, none lost at a rotation.
TEST_F(LogsPageTest, FollowWhileTheWriterRotatesSeesEveryLineOnce) {
  constexpr int kLines = 3000;
  log::RotatingOptions options;
  options.filename = Current();
  options.maxSizeBytes = 2048;
  options.maxBackups = 0;  // keep every copy: none may go before it is read
  options.maxAge = std::chrono::hours(0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    {
      log::RotatingWriter w(options);
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(w.Write(Rec(i) + "\n")) << i;
    }
    done = true;
  });
  LogsPage page = Page();
  std::vector<std::string> seen;
  std::string cursor;
  int resets = 0;  // other than before the first file is there
  for (bool last = false; !last;) {
    last = done.load();
    LogsView view = page.FollowLogs(cursor, kMaxRecords);
    if (view.reset) {
      if (!cursor.empty()) ++resets;
      seen.clear();
    }
    seen.insert(seen.end(), view.lines.begin(), view.lines.end());
    cursor = view.cursor;
  }
  writer.join();
  EXPECT_EQ(resets, 0);
  EXPECT_THAT(seen, ElementsAreArray(RecList(0, kLines)));
  EXPECT_GT(std::distance(fs::directory_iterator(P(Dir())), fs::directory_iterator()), 10);
}

// A reader never stands in the writer's way: with a file held open for the
// page, the rotation renames it and the clean-up deletes old copies (on
// Windows only with every sharing mode).
TEST_F(LogsPageTest, AFileHeldForReadingStillRotatesAndIsDeleted) {
  Put(Rotated("2025-03-01T08-00-00.000"), "oldest\n");
  Put(Current(), "held\n");
  bool missing = false;
  auto held = os::ReadOnlyFile::Open(Current(), missing);
  ASSERT_TRUE(held) << held.error().Message();
  auto heldOldest = os::ReadOnlyFile::Open(Rotated("2025-03-01T08-00-00.000"), missing);
  ASSERT_TRUE(heldOldest) << heldOldest.error().Message();
  {
    log::RotatingOptions options;
    options.filename = Current();
    options.maxSizeBytes = 8;
    options.maxBackups = 1;
    log::RotatingWriter w(options);
    ASSERT_TRUE(w.Write("next\n"));  // 5 + 5 > 8
    w.WaitCleanupIdle();
  }
  EXPECT_EQ(test::ReadFile(Current()), "next\n");
  // Windows may keep a deleted file's name until its last handle is closed.
  *heldOldest = os::ReadOnlyFile();
  EXPECT_FALSE(fs::exists(P(Rotated("2025-03-01T08-00-00.000"))));
  // The held file is the rotated copy now, still readable through the handle.
  char buf[16] = {};
  auto got = held->ReadAt(0, buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "held\n");
  EXPECT_THAT(Page().ReadLogs(10).lines, ElementsAre("held", "next"));
}

// ---- Clear --------------------------------------------------------------------

TEST_F(LogsPageTest, ClearShowsOnlyLaterLinesAndLeavesTheFiles) {
  Put(Rotated("2025-03-01T09-00-00.000"), Recs(0, 3));
  Put(Current(), Recs(3, 6));
  LogsPage page = Page();
  page.ClearLogs();
  EXPECT_THAT(page.ReadLogs(1000).lines, IsEmpty());
  Put(Current(), Recs(6, 8), /*append=*/true);
  EXPECT_THAT(page.ReadLogs(1000).lines, ElementsAreArray(RecList(6, 8)));
  // Also once the file of the clear has been rotated away.
  fs::rename(P(Current()), P(Rotated("2025-03-01T10-00-00.000")));
  Put(Current(), Recs(8, 9));
  EXPECT_THAT(page.ReadLogs(1000).lines, ElementsAreArray(RecList(6, 9)));
  // A cursor from before the clear gives nothing from before it.
  const LogsView old = [&] {
    LogsPage fresh = Page();
    return fresh.ReadLogs(1000);
  }();
  EXPECT_THAT(page.FollowLogs(old.cursor, 1000).lines, IsEmpty());
  // The files stay whole.
  EXPECT_EQ(test::ReadFile(Rotated("2025-03-01T09-00-00.000")), Recs(0, 3));
  EXPECT_EQ(test::ReadFile(Rotated("2025-03-01T10-00-00.000")), Recs(3, 8));
  // Once the clean-up has deleted the copy that held the clear (and, oldest
  // first, the one before it), all that is left is newer.
  fs::remove(P(Rotated("2025-03-01T09-00-00.000")));
  fs::remove(P(Rotated("2025-03-01T10-00-00.000")));
  EXPECT_THAT(page.ReadLogs(1000).lines, ElementsAreArray(RecList(8, 9)));
}

TEST_F(LogsPageTest, ClearHoldsBackAHalfWrittenLineAsWrittenAfter) {
  Put(Current(), Recs(0, 2) + "half");
  LogsPage page = Page();
  page.ClearLogs();
  Put(Current(), " done\n", /*append=*/true);
  EXPECT_THAT(page.ReadLogs(1000).lines, ElementsAre("half done"));
}

TEST_F(LogsPageTest, ClearLastsUntilTheProgramEnds) {
  Put(Current(), Recs(0, 3));
  Page().ClearLogs();
  // A new start: a new back end, which remembers nothing.
  EXPECT_THAT(Page().ReadLogs(1000).lines, ElementsAreArray(RecList(0, 3)));
}

// ---- The copy in Downloads -----------------------------------------------------

TEST_F(LogsPageTest, DownloadCopiesEveryFileOldestFirstAndShowsTheFolder) {
  Put(Rotated("2025-03-01T08-00-00.000"), "oldest\n");
  Put(Rotated("2025-03-01T09-00-00.000"), "older, cut");
  Put(Current(), "current\nhalf");
  LogsPage page = Page();
  page.ClearLogs();  // a copy is of the files, whatever the page shows
  auto path = page.DownloadLogs();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, os::JoinPath(downloads_, DownloadName(Now())));
  EXPECT_EQ(test::ReadFile(*path), "oldest\nolder, cut\ncurrent\nhalf");
  EXPECT_THAT(opened_, ElementsAre(os::FolderUrl(downloads_)));

  // A second copy within the same second does not replace the first.
  auto second = page.DownloadLogs();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*second, *path);
  EXPECT_THAT(*second, testing::EndsWith("-2.txt"));
  EXPECT_EQ(test::ReadFile(*second), test::ReadFile(*path));
}

TEST_F(LogsPageTest, DownloadWithNoLogGivesAnEmptyFile) {
  fs::remove_all(P(Dir()));
  auto path = Page().DownloadLogs();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(test::ReadFile(*path), "");
}

TEST_F(LogsPageTest, DownloadThatCannotWriteFailsAndOpensNothing) {
  Put(Current(), "a\n");
  Put(downloads_, "a file where the folder should be");
  auto path = Page().DownloadLogs();
  EXPECT_FALSE(path);
  EXPECT_THAT(opened_, IsEmpty());
  // No folder either.
  LogsPage nowhere(
      {.logFile = Current(),
       .downloadsDir = []() -> core::Result<std::string> { return core::Fail("no home"); },
       .openFolder = {},
       .now = {}});
  auto failed = nowhere.DownloadLogs();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "finding the downloads folder: no home");
}

TEST(DownloadName, LocalDateAndTimeWithACountForTheSameSecond) {
  const auto t = std::chrono::system_clock::now();
  const std::string first = DownloadName(t);
  EXPECT_TRUE(std::regex_match(
      first, std::regex("tavrin-logs-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.txt")))
      << first;
  EXPECT_EQ(DownloadName(t, 3), first.substr(0, first.size() - 4) + "-3.txt");
}

// ---- What the page calls ------------------------------------------------------

class LogsBindings : public LogsPageTest {
 protected:
  void SetUp() override {
    LogsPageTest::SetUp();
    Put(Current(), "a\nb\nc\n");
    logs_ = std::make_shared<LogsPage>(Options());
    // No runner is needed for these operations.
    auto front = world_.Front(nullptr, service::test::FixedRemote());
    front->SetLogs(logs_);
    ops_ = service::Bindings(front);
  }
  core::Result<json> Call(const std::string& name, json args) { return ops_.at(name)(args); }

  service::test::World world_;
  std::shared_ptr<LogsPage> logs_;
  std::map<std::string, service::BoundOperation, std::less<>> ops_;
};

TEST_F(LogsBindings, ResultsAsThePageReadsThem) {
  auto read = Call("ReadLogs", json::array({2}));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ((*read)["Lines"], json::array({"b", "c"}));
  EXPECT_EQ((*read)["Reset"], false);
  ASSERT_TRUE((*read)["Cursor"].is_string());
  Put(Current(), "d\n", /*append=*/true);
  auto more = Call("FollowLogs", json::array({(*read)["Cursor"], 1000}));
  ASSERT_TRUE(more) << more.error().Message();
  EXPECT_EQ((*more)["Lines"], json::array({"d"}));
  EXPECT_EQ((*more)["Reset"], false);
  auto all = Call("FollowLogs", json::array({"", 18446744073709551615ull}));
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ((*all)["Lines"], json::array({"a", "b", "c", "d"}));
  ASSERT_TRUE(Call("ClearLogs", json::array()));
  EXPECT_EQ((*Call("ReadLogs", json::array({10})))["Lines"], json::array());
  auto copy = Call("DownloadLogs", json::array());
  ASSERT_TRUE(copy);
  EXPECT_THAT((*copy)["Path"].get<std::string>(), testing::EndsWith(".txt"));
}

TEST_F(LogsBindings, ArgumentsThatDoNotFitAreRefused) {
  const std::pair<const char*, json> bad[] = {
      {"ReadLogs", json::array()},
      {"ReadLogs", json::array({"1000"})},
      {"ReadLogs", json::array({10.5})},
      {"ReadLogs", json::array({nullptr})},
      {"FollowLogs", json::array({"", "10"})},
      {"FollowLogs", json::array({5, 10})},
      {"ClearLogs", json::array({1})},
      {"DownloadLogs", json::array({"x"})},
  };
  for (const auto& [name, args] : bad) {
    SCOPED_TRACE(std::string(name) + args.dump());
    EXPECT_FALSE(Call(name, args));
  }
}

TEST_F(LogsBindings, AFailedDownloadAnswersWithNoPath) {
  Put(downloads_, "a file where the folder should be");
  auto copy = Call("DownloadLogs", json::array());
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, (json{{"Path", ""}}));
}

// Every declared operation is served; without the back end the page finds
// no records and gets no copy.
TEST(LogsOperations, WithoutTheLogsBackEndNothingIsRead) {
  service::test::World world;
  auto ops = service::Bindings(world.Front(nullptr, service::test::FixedRemote()));
  EXPECT_EQ(*ops.at("ReadLogs")(json::array({10})),
            (json{{"Lines", json::array()}, {"Cursor", ""}, {"Reset", false}}));
  EXPECT_EQ((*ops.at("FollowLogs")(json::array({"7", 10})))["Lines"], json::array());
  EXPECT_TRUE(ops.at("ClearLogs")(json::array()));
  EXPECT_EQ(*ops.at("DownloadLogs")(json::array()), (json{{"Path", ""}}));
}

}  // namespace
}  // namespace tavrin::logpage
