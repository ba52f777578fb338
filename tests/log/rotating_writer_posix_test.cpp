// The rotating writer's cases that only POSIX systems have: permission bits,
// links, over-long names and a full device.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "log/rotating_writer.h"
#include "log/rotating_writer_fixture.h"

namespace tavrin::log {
namespace {

using namespace testing_support;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(RotatingWriterTest, AppendingKeepsTheFilesMode) {
  const RotatingOptions o = Options(1024);
  WriteFile(o.filename, "old line\n");
  ::chmod(o.filename.c_str(), 0644);
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("new line\n")));
  }
  EXPECT_EQ(ModeOf(o.filename), 0644u);
}

TEST_F(RotatingWriterTest, NewFilesAndFoldersGetPrivateModes) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  RotatingOptions o = Options(1024);
  o.filename = (dir_ / "a" / "b" / "c" / "app.log").string();
  {
    RotatingWriter w(o);
    ASSERT_TRUE(Ok(w.Write("hello\n")));
  }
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

TEST_F(RotatingWriterTest, FileWhereAFolderShouldBeNamesTheFolder) {
  const fs::path blocker = dir_ / "blocker";
  WriteFile(blocker, "");
  RotatingOptions o = Options(1024);
  o.filename = (blocker / "logs" / "app.log").string();
  RotatingWriter w(o);
  EXPECT_EQ(ErrorOf(w.Write("lost\n")), "can't make directories for new logfile: mkdir " +
                                            blocker.string() + ": " + std::strerror(ENOTDIR));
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

}  // namespace
}  // namespace tavrin::log
