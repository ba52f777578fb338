// The rotating writer's cases that only Windows has: sharing modes.
#include <windows.h>

#include "core/win32_text.h"
#include "log/rotating_writer.h"
#include "log/rotating_writer_fixture.h"

namespace tavrin::log {
namespace {

using namespace testing_support;

// A reader that, unlike the writer, does not let others rename or delete the
// file while it is open (Notepad, an antivirus scan): rotation fails, the
// failure is reported, and once the reader is gone the next entry rotates.
TEST_F(RotatingWriterTest, ReaderWithoutDeleteSharingBlocksRotationUntilItCloses) {
  const RotatingOptions o = Options(10);
  WriteFile(P(o.filename), "0123456789");
  HANDLE reader =
      CreateFileW(core::Widen(o.filename).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << core::WinReason(GetLastError());
  RotatingWriter w(o);

  const std::string rotated = U8(dir_ / "tavrn-app-2025-03-01T10-20-30.123.log");
  EXPECT_EQ(ErrorOf(w.Write("lost\n")), "can't rename log file: rename " + o.filename + " " +
                                            rotated + ": " +
                                            core::WinReason(ERROR_SHARING_VIOLATION));
  CloseHandle(reader);
  ASSERT_TRUE(Ok(w.Write("kept\n")));
  EXPECT_EQ(ReadFile(P(rotated)), "0123456789");
  EXPECT_EQ(ReadFile(P(o.filename)), "kept\n");
}

}  // namespace
}  // namespace tavrin::log
