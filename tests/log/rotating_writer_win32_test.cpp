// The rotating writer's cases that only Windows has: sharing modes.
#include <windows.h>

#include "core/win32_text.h"
#include "log/rotating_writer.h"
#include "log/rotating_writer_fixture.h"

namespace tavrin::log {
namespace {

using namespace testing_support;

HANDLE holdWithoutDeleteSharing(const std::string& path) {
  return CreateFileW(core::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A reader that, unlike the writer, does not let others rename or delete the
// file while it is open (a log viewer, an antivirus scan): the rotation waits,
// entries go on to the current file past its limit, and the first entry after
// the reader has gone rotates. Both ways into a rotation: a full file found at
// the first write, and the open file growing past its limit.
TEST_F(RotatingWriterTest, ReaderWithoutDeleteSharingDelaysRotationAndLosesNothing) {
  RotatingOptions o = Options(10);
  o.maxBackups = 0;
  WriteFile(P(o.filename), "0123456789");
  HANDLE reader = holdWithoutDeleteSharing(o.filename);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << core::WinReason(GetLastError());
  RotatingWriter w(o);

  ASSERT_TRUE(Ok(w.Write("held-1\n")));
  ASSERT_TRUE(Ok(w.Write("held-2\n")));
  EXPECT_EQ(List(dir_), Names{"tavrn-app.log"});
  CloseHandle(reader);
  ASSERT_TRUE(Ok(w.Write("free-1\n")));
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-20-30.123.log"), "0123456789held-1\nheld-2\n");
  EXPECT_EQ(ReadFile(P(o.filename)), "free-1\n");

  reader = holdWithoutDeleteSharing(o.filename);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << core::WinReason(GetLastError());
  ASSERT_TRUE(Ok(w.Write("held-3\n")));  // 7 + 7 > 10
  CloseHandle(reader);
  ASSERT_TRUE(Ok(w.Write("free-2\n")));
  w.WaitCleanupIdle();
  EXPECT_EQ(ReadFile(dir_ / "tavrn-app-2025-03-01T10-20-30.124.log"), "free-1\nheld-3\n");
  EXPECT_EQ(ReadFile(P(o.filename)), "free-2\n");
}

// Many entries through rotations while a reader comes and goes: every line is
// in one of the files, once, in order.
TEST_F(RotatingWriterTest, EveryLineSurvivesAReaderThatComesAndGoes) {
  RotatingOptions o = Options(64);
  o.maxBackups = 0;
  RotatingWriter w(o);
  std::string want;
  HANDLE reader = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 100; ++i) {
    if (i == 20 || i == 70) {
      reader = holdWithoutDeleteSharing(o.filename);
      ASSERT_NE(reader, INVALID_HANDLE_VALUE) << core::WinReason(GetLastError());
    }
    if (i == 50 || i == 85) CloseHandle(reader);
    const std::string line = "line-" + std::to_string(1000 + i) + "\n";
    ASSERT_TRUE(Ok(w.Write(line))) << i;
    want += line;
  }
  w.WaitCleanupIdle();
  // Rotated names sort by their time; the clock stands still, and each
  // rotation takes the next free millisecond.
  std::string got;
  for (const std::string& name : List(dir_))
    if (name != "tavrn-app.log") got += ReadFile(dir_ / P(name));
  got += ReadFile(P(o.filename));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tavrin::log
