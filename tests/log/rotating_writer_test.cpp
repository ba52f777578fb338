#include "log/rotating_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using Names = std::set<std::string>;

// A UTC instant from a calendar date and a time of day.
system_clock::time_point Utc(std::chrono::year_month_day date,
                             system_clock::duration sinceMidnight) {
  return std::chrono::sys_days(date) + sinceMidnight;
}

// Shared by the writer and its clean-up thread, hence atomic.
class TestClock {
 public:
  explicit TestClock(system_clock::time_point t) : ticks_(t.time_since_epoch().count()) {}
  void Set(system_clock::time_point t) { ticks_ = t.time_since_epoch().count(); }
  void Advance(system_clock::duration d) { ticks_ += d.count(); }
  std::function<system_clock::time_point()> Fn() {
    return [this] { return system_clock::time_point(system_clock::duration(ticks_.load())); };
  }

 private:
  std::atomic<system_clock::rep> ticks_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

Names List(const fs::path& dir) {
  Names names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

testing::AssertionResult Ok(const core::Result<void>& r) {
  if (r) return testing::AssertionSuccess();
  return testing::AssertionFailure() << r.error().Message();
}

std::string ErrorOf(const core::Result<void>& r) {
  return r ? "<no error>" : r.error().Message();
}

class RotatingWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "rotating_writer_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RotatingOptions Options(std::int64_t maxSize) {
    RotatingOptions o;
    o.filename = (dir_ / "tavrn-app.log").string();
    o.maxSizeBytes = maxSize;
    o.now = clock_.Fn();
    return o;
  }

  fs::path dir_;
  TestClock clock_{Utc(2025y / 3 / 1, 10h + 20min + 30s + 123ms)};
};

// ---- Rotated names ----------------------------------------------------------

struct NameCase {
  const char* label;
  const char* logName;  // relative to the test folder
  system_clock::time_point now;
  const char* rotatedName;  // relative to the test folder
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.label;
}

class RotatedNameTest : public RotatingWriterTest, public testing::WithParamInterface<NameCase> {
 protected:
  // Names must not follow the local zone; put the process far from UTC.
  void SetUp() override {
    RotatingWriterTest::SetUp();
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "XXX-5:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    RotatingWriterTest::TearDown();
  }

 private:
  std::optional<std::string> savedTz_;
};

TEST_P(RotatedNameTest, RotationRenamesWithUtcTimeAndStartsAnEmptyFile) {
  const NameCase& c = GetParam();
  const fs::path log = dir_ / c.logName;
  fs::create_directories(log.parent_path());
  clock_.Set(c.now);
  RotatingOptions o = Options(10);
  o.filename = log.string();
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("first\n")));
    ASSERT_TRUE(Ok(w.Write("second\n")));  // 6 + 7 > 10
    w.WaitCleanupIdle();
  }
  EXPECT_EQ(List(log.parent_path()),
            (Names{log.filename().string(), fs::path(c.rotatedName).filename().string()}));
  EXPECT_EQ(ReadFile(dir_ / c.rotatedName), "first\n");
  EXPECT_EQ(ReadFile(log), "second\n");
}

const NameCase kNameCases[] = {
    {"WithExtension", "tavrn-app.log", Utc(2025y / 3 / 1, 10h + 20min + 30s + 123ms),
     "tavrn-app-2025-03-01T10-20-30.123.log"},
    {"WithoutExtension", "tavrn-app", Utc(2025y / 3 / 1, 10h + 20min + 30s + 123ms),
     "tavrn-app-2025-03-01T10-20-30.123"},
    {"DotInFolderOnly", "logs.d/app", Utc(2025y / 3 / 1, 10h + 20min + 30s + 123ms),
     "logs.d/app-2025-03-01T10-20-30.123"},
    {"LastDotStartsExtension", "app.old.log", Utc(2025y / 3 / 1, 10h + 20min + 30s + 123ms),
     "app.old-2025-03-01T10-20-30.123.log"},
    {"FieldsZeroPadded", "a.log", Utc(2025y / 1 / 2, 3h + 4min + 5s + 7ms),
     "a-2025-01-02T03-04-05.007.log"},
    {"MillisecondsTruncated", "a.log", Utc(2024y / 12 / 31, 23h + 59min + 59s + 999999999ns),
     "a-2024-12-31T23-59-59.999.log"},
    {"LeapDay", "a.log", Utc(2024y / 2 / 29, 0h), "a-2024-02-29T00-00-00.000.log"},
};
INSTANTIATE_TEST_SUITE_P(Names, RotatedNameTest, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Size limit --------------------------------------------------------------

struct SizeCase {
  const char* label;
  bool onDisk;  // the first entry is in the file before the writer starts, else written by it
  int firstLen;
  int secondLen;
  bool rotates;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.label;
}

class SizeLimitTest : public RotatingWriterTest, public testing::WithParamInterface<SizeCase> {};

// Limit 10 throughout. A file found on disk must leave room (size + len < limit);
// the open file may be filled exactly (size + len <= limit).
TEST_P(SizeLimitTest, RotatesOnlyPastTheLimit) {
  const SizeCase& c = GetParam();
  const std::string first(static_cast<std::size_t>(c.firstLen), 'a');
  const std::string second(static_cast<std::size_t>(c.secondLen), 'b');
  const RotatingOptions o = Options(10);
  if (c.onDisk) WriteFile(o.filename, first);
  {
    RotatingWriter w(o);
    if (!c.onDisk) {
      ASSERT_TRUE(Ok(w.Write(first)));
    }
    ASSERT_TRUE(Ok(w.Write(second)));
    w.WaitCleanupIdle();
  }
  const fs::path rotated = dir_ / "tavrn-app-2025-03-01T10-20-30.123.log";
  if (c.rotates) {
    EXPECT_EQ(List(dir_), (Names{"tavrn-app.log", rotated.filename().string()}));
    EXPECT_EQ(ReadFile(rotated), first);
    EXPECT_EQ(ReadFile(o.filename), second);
  } else {
    EXPECT_EQ(List(dir_), Names{"tavrn-app.log"});
    EXPECT_EQ(ReadFile(o.filename), first + second);
  }
}

const SizeCase kSizeCases[] = {
    {"OnDiskWithRoomIsAppended", true, 6, 3, false},
    {"OnDiskFilledExactlyIsRotated", true, 6, 4, true},
    {"OnDiskAlreadyOverLimitIsRotated", true, 12, 1, true},
    {"OpenFilledExactlyIsNotRotated", false, 6, 4, false},
    {"OpenOneByteOverIsRotated", false, 6, 5, true},
    {"EntryOfExactlyTheLimitIsAccepted", false, 10, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Boundaries, SizeLimitTest, testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RotatingWriterTest, OverLongEntryIsRefusedAndNothingIsWritten) {
  const RotatingOptions o = Options(10);
  RotatingWriter w(o);
  EXPECT_EQ(ErrorOf(w.Write("0123456789A")), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(fs::exists(o.filename));

  ASSERT_TRUE(Ok(w.Write("ok\n")));
  EXPECT_EQ(ErrorOf(w.Write(std::string(25, 'x'))), "write length 25 exceeds maximum file size 10");
  w.WaitCleanupIdle();
  EXPECT_EQ(List(dir_), Names{"tavrn-app.log"});
  EXPECT_EQ(ReadFile(o.filename), "ok\n");
}

TEST_F(RotatingWriterTest, LongerEntriesAppendToAFileWithRoom) {
  const RotatingOptions o = Options(1024);
  WriteFile(o.filename, "old line\n");
  ::chmod(o.filename.c_str(), 0644);
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("new line\n")));
    ASSERT_TRUE(Ok(w.Write("another\n")));
  }
  EXPECT_EQ(List(dir_), Names{"tavrn-app.log"});
  EXPECT_EQ(ReadFile(o.filename), "old line\nnew line\nanother\n");
  EXPECT_EQ(ModeOf(o.filename), 0644u);
}

TEST_F(RotatingWriterTest, ExistingFileThatCannotBeAppendedToIsRotatedAway) {
  // A folder under the log's name: it exists and has room, but open(2) for
  // writing fails, whoever runs the test.
  const RotatingOptions o = Options(1 << 20);
  fs::create_directory(o.filename);
  WriteFile(fs::path(o.filename) / "inside", "x");
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("entry\n")));
  }
  const fs::path rotated = dir_ / "tavrn-app-2025-03-01T10-20-30.123.log";
  EXPECT_EQ(ReadFile(rotated / "inside"), "x");
  EXPECT_EQ(ReadFile(o.filename), "entry\n");
}

// ---- Files, folders and modes -------------------------------------------------

TEST_F(RotatingWriterTest, MissingFoldersAreCreatedOnFirstWrite) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  RotatingOptions o = Options(1024);
  o.filename = (dir_ / "a" / "b" / "c" / "app.log").string();
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("hello\n")));
  }
  EXPECT_EQ(ReadFile(o.filename), "hello\n");
  EXPECT_EQ(ModeOf(o.filename), 0600u & ~mask);
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    EXPECT_EQ(ModeOf(d), 0755u & ~mask) << d;
  }
}

TEST_F(RotatingWriterTest, NewFileAfterRotationKeepsTheOldMode) {
  const RotatingOptions o = Options(10);
  RotatingWriter w(o);
  ASSERT_TRUE(Ok(w.Write("12345\n")));
  // 0664 rather than 0640 so that the usual umask of 022 would strip it.
  ASSERT_EQ(::chmod(o.filename.c_str(), 0664), 0);
  ASSERT_TRUE(Ok(w.Write("67890\n")));
  EXPECT_EQ(ModeOf(o.filename), 0664u);
  EXPECT_EQ(ReadFile(o.filename), "67890\n");
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryCopy) {
  RotatingOptions o = Options(10);
  o.maxBackups = 0;
  RotatingWriter w(o);
  // The clock stands still: three rotations at the same instant.
  for (const char* entry : {"first-6\n", "second\n", "third-\n", "fourth\n"}) {
    ASSERT_TRUE(Ok(w.Write(entry)));
  }
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-20-30.123.log"), "first-6\n");
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-20-30.124.log"), "second\n");
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-20-30.125.log"), "third-\n");
  EXPECT_EQ(ReadFile(o.filename), "fourth\n");
}

// ---- Clean-up ------------------------------------------------------------------

TEST_F(RotatingWriterTest, KeepsTheThreeNewestRotatedFilesAndLeavesOthersAlone) {
  clock_.Set(Utc(2025y / 3 / 1, 10h));
  const Names untouched = {
      "tavrn-other-2025-02-01T00-00-00.000.log",  // another log in the same folder
      "notes.txt",
      "tavrn-app-2025-13-01T00-00-00.000.log",  // month 13
      "tavrn-app-2025-02-27T10-00-00.000.txt",  // other extension
      "tavrn-app-2025-02-27T10-00-00.000.log.gz",
      "tavrn-app-2025-02-27T10-00-00.00.log",  // short milliseconds
      "tavrn-app-x-2025-02-27T10-00-00.000.log",
  };
  for (const auto& name : untouched) WriteFile(dir_ / name, "keep");
  // Newer than every rotation: counted as a backup, it would push out a real one.
  fs::create_directory(dir_ / "tavrn-app-2025-03-02T00-00-00.000.log");
  // The oldest name with the newest modification time: order follows the name.
  const fs::path seeded = dir_ / "tavrn-app-2025-02-28T10-00-00.000.log";
  WriteFile(seeded, "seeded");
  fs::last_write_time(seeded, fs::file_time_type::clock::now() + 24h);

  const RotatingOptions o = Options(10);
  {
    RotatingWriter w(o);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(Ok(w.Write(fmt::format("entry-{:03}\n", i))));  // 10 bytes: one per file
      clock_.Advance(1min);
    }
    w.WaitCleanupIdle();
  }

  Names expected = untouched;
  expected.insert({
      "tavrn-app-2025-03-02T00-00-00.000.log",
      "tavrn-app.log",
      "tavrn-app-2025-03-01T10-02-00.000.log",
      "tavrn-app-2025-03-01T10-03-00.000.log",
      "tavrn-app-2025-03-01T10-04-00.000.log",
  });
  EXPECT_EQ(List(dir_), expected);
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-02-00.000.log"), "entry-001\n");
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-04-00.000.log"), "entry-003\n");
  EXPECT_EQ(ReadFile(o.filename), "entry-004\n");
}

class MaxAgeTest : public RotatingWriterTest, public testing::WithParamInterface<bool> {};

// Three backups, so the count limit deletes nothing; a pass runs when the file
// is first opened, whether it was found or created.
TEST_P(MaxAgeTest, DeletesRotatedFilesOlderThan28Days) {
  const bool currentExists = GetParam();
  clock_.Set(Utc(2025y / 3 / 29, 12h));
  const std::string age27d = "tavrn-app-2025-03-02T12-00-00.000.log";
  const std::string age28d = "tavrn-app-2025-03-01T12-00-00.000.log";
  const std::string justOver28d = "tavrn-app-2025-03-01T11-59-59.999.log";
  for (const auto& name : {age27d, age28d, justOver28d}) WriteFile(dir_ / name, "old");

  const RotatingOptions o = Options(1024);
  if (currentExists) WriteFile(o.filename, "before\n");
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("now\n")));
    w.WaitCleanupIdle();
  }
  EXPECT_EQ(List(dir_), (Names{"tavrn-app.log", age27d, age28d}));
}

INSTANTIATE_TEST_SUITE_P(FirstOpen, MaxAgeTest, testing::Bool(), [](const auto& info) {
  return info.param ? std::string("ExistingFile") : std::string("NewFile");
});

// ---- Errors: reported, the entry dropped, the next write tries again -------------

TEST_F(RotatingWriterTest, FileWhereAFolderShouldBe) {
  const fs::path blocker = dir_ / "blocker";
  WriteFile(blocker, "");
  RotatingOptions o = Options(1024);
  o.filename = (blocker / "logs" / "app.log").string();
  RotatingWriter w(o);

  EXPECT_EQ(ErrorOf(w.Write("lost\n")), "can't make directories for new logfile: mkdir " +
                                            blocker.string() + ": " + std::strerror(ENOTDIR));
  fs::remove(blocker);
  ASSERT_TRUE(Ok(w.Write("kept\n")));
  EXPECT_EQ(ReadFile(o.filename), "kept\n");
}

TEST_F(RotatingWriterTest, RenameThatFailsLeavesTheFileAndIsRetried) {
  RotatingOptions o = Options(10);
  // The current name fits; with the time added it is longer than a file name
  // may be, so rename(2) fails, even for root.
  const std::string stem(235, 'a');
  o.filename = (dir_ / (stem + ".log")).string();
  WriteFile(o.filename, "0123456789");
  RotatingWriter w(o);

  const std::string rotated = (dir_ / (stem + "-2025-03-01T10-20-30.123.log")).string();
  const std::string want = "can't rename log file: rename " + o.filename + " " + rotated + ": " +
                           std::strerror(ENAMETOOLONG);
  EXPECT_EQ(ErrorOf(w.Write("lost 1\n")), want);
  // Not a sticky state: the next entry tries again, and fails the same way.
  EXPECT_EQ(ErrorOf(w.Write("lost 2\n")), want);
  EXPECT_EQ(ReadFile(o.filename), "0123456789");
}

TEST_F(RotatingWriterTest, FileInfoErrorIsReported) {
  RotatingOptions o = Options(1024);
  o.filename = (dir_ / std::string(300, 'n') / "app.log").string();  // name longer than NAME_MAX
  RotatingWriter w(o);
  EXPECT_EQ(ErrorOf(w.Write("lost\n")),
            "error getting log file info: stat " + o.filename + ": " + std::strerror(ENAMETOOLONG));
}

TEST_F(RotatingWriterTest, NewFileThatCannotBeCreatedIsRetried) {
  // A dangling link into a missing folder: the log does not exist, yet
  // creating it fails, whoever runs the test.
  const RotatingOptions o = Options(1024);
  const fs::path target = dir_ / "missing" / "target.log";
  fs::create_symlink(target, o.filename);
  RotatingWriter w(o);

  EXPECT_EQ(ErrorOf(w.Write("lost\n")),
            "can't open new logfile: open " + o.filename + ": " + std::strerror(ENOENT));
  fs::create_directory(target.parent_path());
  ASSERT_TRUE(Ok(w.Write("kept\n")));
  EXPECT_EQ(ReadFile(target), "kept\n");
}

TEST_F(RotatingWriterTest, FailedWriteReopensTheFileOnTheNextEntry) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  const RotatingOptions o = Options(1024);
  fs::create_symlink("/dev/full", o.filename);
  RotatingWriter w(o);

  EXPECT_EQ(ErrorOf(w.Write("lost\n")),
            "can't write log file: write " + o.filename + ": " + std::strerror(ENOSPC));
  fs::remove(o.filename);
  ASSERT_TRUE(Ok(w.Write("kept\n")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(o.filename)));
  EXPECT_EQ(ReadFile(o.filename), "kept\n");
}

// ---- Concurrency ---------------------------------------------------------------

TEST_F(RotatingWriterTest, ConcurrentWritersLoseAndTearNothing) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;
  constexpr std::int64_t kLimit = 200;
  RotatingOptions o = Options(kLimit);
  o.maxBackups = 0;
  o.maxAge = 0h;
  // Every rotation gets its own millisecond, so no rotated name is reused.
  auto ms = std::make_shared<std::atomic<std::int64_t>>(0);
  o.now = [ms] { return Utc(2025y / 3 / 1, 0h) + std::chrono::milliseconds(ms->fetch_add(1)); };

  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      ++expected[fmt::format("thread {} entry {} {}", t, i, std::string(i % 13, 'x'))];
    }
  }
  std::atomic<int> failures = 0;
  {
    RotatingWriter w(o);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) {
          const std::string entry =
              fmt::format("thread {} entry {} {}\n", t, i, std::string(i % 13, 'x'));
          if (!w.Write(entry)) ++failures;
        }
      });
    }
    writers.clear();
    w.WaitCleanupIdle();
  }
  EXPECT_EQ(failures.load(), 0);

  std::map<std::string, int> found;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string content = ReadFile(e.path());
    EXPECT_LE(static_cast<std::int64_t>(content.size()), kLimit) << e.path();
    ASSERT_TRUE(content.empty() || content.back() == '\n') << e.path() << " ends mid-entry";
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) ++found[line];
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace tavrin::log
