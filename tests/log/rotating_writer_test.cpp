// The rotating writer on every system; rotating_writer_posix_test.cpp and
// rotating_writer_win32_test.cpp hold what only one of them has.
#include "log/rotating_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "log/rotating_writer_fixture.h"
#include "support/env.h"

namespace tavrin::log {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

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
  test::ScopedEnv zone_{"TZ", "XXX-5:30"};
};

TEST_P(RotatedNameTest, RotationRenamesWithUtcTimeAndStartsAnEmptyFile) {
  const NameCase& c = GetParam();
  const fs::path log = dir_ / P(c.logName);
  fs::create_directories(log.parent_path());
  clock_.Set(c.now);
  RotatingOptions o = Options(10);
  o.filename = U8(log);
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("first\n")));
    ASSERT_TRUE(Ok(w.Write("second\n")));  // 6 + 7 > 10
    w.WaitCleanupIdle();
  }
  EXPECT_EQ(List(log.parent_path()), (Names{U8(log.filename()), U8(P(c.rotatedName).filename())}));
  EXPECT_EQ(ReadFile(dir_ / P(c.rotatedName)), "first\n");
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
    // A user name in Persian letters, as in a Windows profile folder.
    {"PersianFolder", "کاربر/tavrn-app.log", Utc(2025y / 3 / 1, 10h + 20min + 30s + 123ms),
     "کاربر/tavrn-app-2025-03-01T10-20-30.123.log"},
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
  if (c.onDisk) WriteFile(P(o.filename), first);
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
    EXPECT_EQ(List(dir_), (Names{"tavrn-app.log", U8(rotated.filename())}));
    EXPECT_EQ(ReadFile(rotated), first);
    EXPECT_EQ(ReadFile(P(o.filename)), second);
  } else {
    EXPECT_EQ(List(dir_), Names{"tavrn-app.log"});
    EXPECT_EQ(ReadFile(P(o.filename)), first + second);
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
  EXPECT_FALSE(fs::exists(P(o.filename)));

  ASSERT_TRUE(Ok(w.Write("ok\n")));
  EXPECT_EQ(ErrorOf(w.Write(std::string(25, 'x'))), "write length 25 exceeds maximum file size 10");
  w.WaitCleanupIdle();
  EXPECT_EQ(List(dir_), Names{"tavrn-app.log"});
  EXPECT_EQ(ReadFile(P(o.filename)), "ok\n");
}

TEST_F(RotatingWriterTest, LongerEntriesAppendToAFileWithRoom) {
  const RotatingOptions o = Options(1024);
  WriteFile(P(o.filename), "old line\n");
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("new line\n")));
    ASSERT_TRUE(Ok(w.Write("another\n")));
  }
  EXPECT_EQ(List(dir_), Names{"tavrn-app.log"});
  EXPECT_EQ(ReadFile(P(o.filename)), "old line\nnew line\nanother\n");
}

TEST_F(RotatingWriterTest, ExistingFileThatCannotBeAppendedToIsRotatedAway) {
  // A folder under the log's name: it exists and has room, but opening it for
  // writing fails, whoever runs the test.
  const RotatingOptions o = Options(1 << 20);
  fs::create_directory(P(o.filename));
  WriteFile(P(o.filename) / "inside", "x");
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("entry\n")));
  }
  const fs::path rotated = dir_ / "tavrn-app-2025-03-01T10-20-30.123.log";
  EXPECT_EQ(ReadFile(rotated / "inside"), "x");
  EXPECT_EQ(ReadFile(P(o.filename)), "entry\n");
}

TEST_F(RotatingWriterTest, MissingFoldersAreCreatedOnFirstWrite) {
  RotatingOptions o = Options(1024);
  o.filename = U8(dir_ / "a" / "b" / "c" / "app.log");
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("hello\n")));
  }
  EXPECT_EQ(ReadFile(P(o.filename)), "hello\n");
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
  EXPECT_EQ(ReadFile(P(o.filename)), "fourth\n");
}

// ---- Others holding the file -------------------------------------------------------
// Windows refuses to rename or delete an open file unless every handle to it
// allows that; the writer's own handle must never be the one in the way.

TEST_F(RotatingWriterTest, AWriterStillHoldingTheFileDoesNotBlockRotation) {
  const RotatingOptions o = Options(10);
  RotatingWriter holder(o);  // a second instance of the program, say
  ASSERT_TRUE(Ok(holder.Write("held-\n")));
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("next-\n")));  // 6 + 6 > 10: rotates the held file
    w.WaitCleanupIdle();
  }
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-20-30.123.log"), "held-\n");
  EXPECT_EQ(ReadFile(P(o.filename)), "next-\n");
}

TEST_F(RotatingWriterTest, TheOpenFileMayBeMovedAndDeletedByOthers) {
  const RotatingOptions o = Options(1024);
  RotatingWriter w(o);
  ASSERT_TRUE(Ok(w.Write("one\n")));
  const fs::path moved = dir_ / "moved.log";
  std::error_code ec;
  fs::rename(P(o.filename), moved, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The writer keeps appending where the file went.
  ASSERT_TRUE(Ok(w.Write("two\n")));
  EXPECT_EQ(ReadFile(moved), "one\ntwo\n");
  EXPECT_TRUE(fs::remove(moved, ec)) << ec.message();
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
  EXPECT_EQ(ReadFile(P(o.filename)), "entry-004\n");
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
  if (currentExists) WriteFile(P(o.filename), "before\n");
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
  o.filename = U8(blocker / "logs" / "app.log");
  RotatingWriter w(o);

  // The reason is the system's own text.
  const std::string err = ErrorOf(w.Write("lost\n"));
  EXPECT_TRUE(
      err.starts_with("can't make directories for new logfile: mkdir " + U8(blocker) + ": "))
      << err;
  fs::remove(blocker);
  ASSERT_TRUE(Ok(w.Write("kept\n")));
  EXPECT_EQ(ReadFile(P(o.filename)), "kept\n");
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
