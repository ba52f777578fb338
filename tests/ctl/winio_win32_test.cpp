// The named-pipe transport against a named-pipe server played by the test.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ctl/agent_end.h"
#include "ctl/pipe_server_win32.h"
#include "winio/pipe.h"

namespace ctl::winio {
namespace {

using namespace ctl::test;

namespace core = tavrin::core;
using namespace std::chrono_literals;

// Gives an operation started on another thread time to reach its wait:
// Windows shows no sign of a pending pipe read. One that has not got there
// yet must give the same result all the same (the deadline or the close came
// first), so this only decides which path is taken.
void LetItPend() {
  std::this_thread::sleep_for(100ms);
}

// A result later than kGenerous is recorded as a failure, but the test is not left: get() still
// waits for the operation to end before it returns its value.
template <class T>
T Get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kGenerous), std::future_status::ready) << "operation never ended";
  return f.get();
}

std::string ErrText(const IoResult& r) {
  return r.err ? r.err->Message() : "no error";
}

// The ASSERT leaves this helper alone, so the calling test goes on after a missing error. It also
// needs the function to return void.
void ExpectErr(const IoResult& r, const core::Error& want) {
  ASSERT_TRUE(r.err.has_value()) << "wanted " << want.Message();
  EXPECT_TRUE(r.err->SameAs(want)) << r.err->Message() << ", wanted " << want.Message();
}

// Makes one read of at most max bytes, so the result may be shorter than what the server sent. On
// a failed read the error is recorded and the string still shrinks to the bytes that came with it.
std::string ReadSome(Conn& conn, std::size_t max = 4096) {
  std::string buf(max, '\0');
  IoResult r = conn.Read(buf);
  EXPECT_FALSE(r.err) << ErrText(r);
  buf.resize(r.n);
  return buf;
}

// The connection keeps ownership of the handle: callers may query it or set its mode, but must not
// close it. After Close() the connection's Fd() is 0, so take the handle while the connection is
// open.
HANDLE HandleOf(const Conn& conn) {
  return reinterpret_cast<HANDLE>(conn.Fd());
}

// Bytes waiting in the pipe for the client: what no read has taken yet.
DWORD Waiting(const Conn& conn) {
  DWORD avail = 0;
  EXPECT_TRUE(PeekNamedPipe(HandleOf(conn), nullptr, 0, nullptr, &avail, nullptr))
      << SystemText(GetLastError());
  return avail;
}

// A plain client of the pipe that only takes up an instance.
HANDLE RawOpen(const std::string& path) {
  // Makes one attempt without waiting for a free instance. A failure gives INVALID_HANDLE_VALUE
  // with the reason left in GetLastError(), which is what Busy() goes by. A handle that does open
  // belongs to the caller.
  return CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

std::string KindName(bool message) {
  return message ? "message pipe" : "byte pipe";
}

// ---------------------------------------------------------------------------
// Dialling

TEST(DialPipe, OpenFailureIsTheOpenErrorAtOnce) {
  PipeDir dir;
  struct Case {
    const char* what;
    std::string path;
    DWORD code;
  };
  const Case cases[] = {
      {"no such pipe", dir.Path("absent"), ERROR_FILE_NOT_FOUND},
      {"no such folder", R"(C:\tavrin-no-such-folder\pipe)", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A long timeout: a dial that retried would run into it.
    auto start = Clock::now();
    auto conn = DialPipe(c.path, 10s);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), "open " + c.path + ": " + SystemText(c.code));
    EXPECT_FALSE(core::Is(conn.error(), core::Timeout()));
    // The bound lies well under the 10 s timeout, so a dial that kept trying until its time ran
    // out fails here, while a slow machine still passes.
    EXPECT_LT(took, 5s);
  }
}

TEST(DialPipe, SomethingThatIsNotAPipeIsRefusedAndLeftClosed) {
  wchar_t dir[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  wchar_t file[MAX_PATH];
  // With 0 as the unique number the call creates the file as well as naming it, so there is
  // something for the dial to open.
  ASSERT_NE(GetTempFileNameW(dir, L"tvn", 0, file), 0u);
  // Given -1 as the input length, the count includes the closing NUL: a name of 20 UTF-8 bytes
  // gives n = 21. The string is made one shorter, and the second conversion writes its last NUL
  // over the string's own terminator.
  int n = WideCharToMultiByte(CP_UTF8, 0, file, -1, nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, file, -1, path.data(), n, nullptr, nullptr);

  // A regular file opens, but is no pipe.
  auto conn = DialPipe(path);
  ASSERT_FALSE(conn.has_value());
  // rfind from position 0 looks for the prefix at the very start and nowhere else. The open itself
  // worked, so the error must not read like an open failure.
  EXPECT_NE(conn.error().Message().rfind("open ", 0), 0u) << conn.error().Message();
  // The dial opened it without sharing: a handle left open would keep it.
  EXPECT_TRUE(DeleteFileW(file)) << SystemText(GetLastError());
}

// A pipe whose only instance is taken: every dial meets ERROR_PIPE_BUSY.
struct BusyPipe {
  // The order of these members matters, since they are initialised from top to bottom: the path
  // needs the folder, the instance needs the path, and the taker can open the pipe only once the
  // instance exists. More than one instance is allowed so that a test can add a second one later.
  PipeDir dir;
  std::string path = dir.Path("busy");
  PipeInstance first{path, {.maxInstances = PIPE_UNLIMITED_INSTANCES}};
  HANDLE taker = RawOpen(path);

  ~BusyPipe() {
    // The destructor's body runs before the members are destroyed, so the client's handle is
    // closed while the instance it took still exists.
    if (taker != INVALID_HANDLE_VALUE) CloseHandle(taker);
  }

  bool Busy() {
    // The probe is a real open. If it succeeds it has itself taken an instance, so it gives that
    // back before answering that the pipe was not busy. A failure for another reason than
    // ERROR_PIPE_BUSY also counts as not busy.
    HANDLE h = RawOpen(path);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return false;
    }
    return GetLastError() == ERROR_PIPE_BUSY;
  }
};

TEST(DialPipe, BusyPipeTimesOut) {
  BusyPipe busy;
  ASSERT_NE(busy.taker, INVALID_HANDLE_VALUE) << SystemText(GetLastError());
  ASSERT_TRUE(busy.Busy());

  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    Clock::duration atLeast, atMost;
  };
  // The lower bounds sit slightly under the timeouts, 290 ms for 300 ms, so that a wait ending a
  // little early by the clock still passes. The upper bounds are loose and catch a dial that does
  // not give up.
  const Case cases[] = {
      {std::nullopt, 1900ms, 10s},  // the default of 2 s
      {300ms, 290ms, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout ? "300 ms" : "no timeout");
    auto start = Clock::now();
    auto conn = DialPipe(busy.path, c.timeout);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().SameAs(core::Timeout())) << conn.error().Message();
    // The timeout comes back bare, without the "open <path>: " prefix that an open failure
    // carries.
    EXPECT_EQ(conn.error().Message(), "i/o timeout");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
}

TEST(DialPipe, BusyPipeIsRetriedUntilAnInstanceIsFree) {
  BusyPipe busy;
  ASSERT_TRUE(busy.Busy());

  auto dial = std::async(std::launch::async, [&] { return DialPipe(busy.path, 30s); });
  LetItPend();
  // The first instance stays taken throughout, so this new one is what the waiting dial can get.
  // The dial may connect before Accept() is called or while it waits; both count as accepted.
  PipeInstance second(busy.path, {});
  ASSERT_TRUE(second.Accept());
  auto conn = Get(dial);
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a connection.
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_FALSE((*conn)->Write(std::string_view("hi")).err);
  // The data arriving here shows that the dial reached the new instance.
  EXPECT_EQ(second.Read().data, "hi");
}

TEST(DialPipe, EndOfTheContextEndsTheDial) {
  BusyPipe busy;
  ASSERT_TRUE(busy.Busy());

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The context is copied into the lambda under its own name, so the dialling thread works with
  // its own copy while this thread cancels through the other half of the pair.
  auto dial =
      std::async(std::launch::async, [&, ctx = ctx] { return DialPipeContext(ctx, busy.path); });
  LetItPend();
  cancel();
  auto conn = Get(dial);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(core::Canceled())) << conn.error().Message();

  // Its deadline, through DialPipeContext, is the context's own error.
  auto [timed, cancelTimed] = core::WithTimeout(core::Context::Background(), 100ms);
  // The same kind of wait that ends in core::Timeout() through DialPipe with a timeout must end in
  // core::DeadlineExceeded() here.
  auto late = DialPipeContext(timed, busy.path);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().SameAs(core::DeadlineExceeded())) << late.error().Message();
}

// ---------------------------------------------------------------------------
// A dialled connection and the server's end of it.

class PipeTest : public testing::Test {
 protected:
  // A fresh pipe of the given type, dialled and accepted.
  void Connect(bool message, DWORD bufferSize = 4096) {
    // Tests call this several times in a loop. The old client goes before the old server, and each
    // call takes a new pipe name from the counter, so nothing left from the last round can be
    // dialled by mistake.
    conn.reset();
    server.reset();
    path = dir.Path(std::to_string(++pipes));
    // The instance must exist before the dial, which would otherwise fail at once with
    // ERROR_FILE_NOT_FOUND.
    server.emplace(path, PipeOptions{.message = message, .bufferSize = bufferSize});
    // Dialling before accepting lets one thread do both: a client can open an instance that nobody
    // has accepted yet, and Accept() then finds it connected. The other way round, Accept() would
    // wait for a dial that has not started. The ASSERTs leave Connect() alone, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto dialled = DialPipe(path);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
    conn = std::move(*dialled);
    ASSERT_TRUE(server->Accept());
  }

  // Null when the connection is not a message one. The pointer is borrowed from conn and ends with
  // it at the next Connect().
  MessageConn* Message() { return dynamic_cast<MessageConn*>(conn.get()); }

  // Fills the pipe's buffer towards the server, which does not read: the
  // next write waits. Small writes, since one that does not fit waits whole,
  // and its cancel takes it all back.
  void FillPipe() {
    // The deadline is what ends the loop: writes succeed while there is room, and the first that
    // has to wait fails when the 200 ms are over.
    conn->SetWriteDeadline(Clock::now() + 200ms);
    std::string chunk(1024, 'f');
    while (!conn->Write(chunk).err) {
    }
    // The zero time takes the deadline off again. Left in place, it would make the caller's next
    // write fail at once with a timeout instead of waiting.
    conn->SetWriteDeadline({});
  }

  // Members are destroyed from the bottom up: the client's end first, then the server's, and the
  // folder last.
  PipeDir dir;
  int pipes = 0;
  std::string path;
  std::optional<PipeInstance> server;
  std::unique_ptr<Conn> conn;
};

TEST_F(PipeTest, TheConnectionFollowsThePipesType) {
  for (bool message : {false, true}) {
    SCOPED_TRACE(KindName(message));
    ASSERT_NO_FATAL_FAILURE(Connect(message));
    EXPECT_EQ(Message() != nullptr, message);

    IoResult w = conn->Write(std::string_view("ping"));
    EXPECT_FALSE(w.err) << ErrText(w);
    EXPECT_EQ(w.n, 4u);
    EXPECT_EQ(server->Read().data, "ping");
    ASSERT_TRUE(server->Write("pong"));
    EXPECT_EQ(ReadSome(*conn), "pong");

    for (const PipeAddress& a : {conn->LocalAddr(), conn->RemoteAddr()}) {
      EXPECT_EQ(a.Network(), "pipe");
      EXPECT_EQ(a.String(), path);
    }
    EXPECT_EQ(GetFileType(HandleOf(*conn)), static_cast<DWORD>(FILE_TYPE_PIPE));
  }
}

TEST_F(PipeTest, FlushWaitsUntilTheServerHasRead) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  ASSERT_FALSE(conn->Write(std::string_view("flushed")).err);
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    LetItPend();
    // Set before the read takes the data. A flush that really waits cannot return until that read
    // has happened, so it must find the flag true; one that returned during the 100 ms pause would
    // find it false.
    reading = true;
    EXPECT_EQ(server->Read().data, "flushed");
  });
  auto flushed = conn->Flush();
  EXPECT_TRUE(flushed.has_value()) << flushed.error().Message();
  EXPECT_TRUE(reading) << "the flush did not wait for the server";
  reader.join();
}

TEST_F(PipeTest, EmptyBuffersMoveNothingAndAreNotEndOfStream) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  // One byte is waiting, so an empty read that wrongly went to the pipe could be noticed: the byte
  // must still be there for the last read of the test.
  ASSERT_TRUE(server->Write("x"));
  IoResult r = conn->Read(std::span<char>());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err) << ErrText(r);
  IoResult w = conn->Write(std::span<const char>());
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err) << ErrText(w);
  EXPECT_EQ(ReadSome(*conn), "x");
}

TEST_F(PipeTest, ServerGoneIsEndOfStream) {
  struct Case {
    const char* what;
    std::string sent;  // by the server before it closes
    bool closeWhileWaiting;
  };
  const Case cases[] = {
      {"closed before the read", "", false},
      {"closed while the read waits", "", true},
      {"data, then closed", "abc", false},
  };
  for (bool message : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(KindName(message) + ", " + c.what);
      ASSERT_NO_FATAL_FAILURE(Connect(message));
      if (!c.sent.empty()) {
        ASSERT_TRUE(server->Write(c.sent));
      }
      if (!c.closeWhileWaiting) server->Close();
      auto reading = std::async(std::launch::async, [&] {
        std::string got;
        std::array<char, 2> buf;  // small, so that the data takes several reads
        for (;;) {
          IoResult r = conn->Read(buf);
          // The bytes are kept before the error is looked at, so data that came together with an
          // error would not be lost. With a buffer of two, "abc" arrives as "ab", then "c", and
          // the end of stream follows in a read of its own or with the last piece.
          got.append(buf.data(), r.n);
          if (r.err) return std::pair(got, r);
        }
      });
      if (c.closeWhileWaiting) {
        LetItPend();
        server->Close();
      }
      auto [got, last] = Get(reading);
      EXPECT_EQ(got, c.sent);
      ExpectErr(last, core::Eof());
      std::array<char, 2> buf;
      ExpectErr(conn->Read(buf), core::Eof());  // and it stays so

      // Writing to a server that is gone is the system's error.
      IoResult w = conn->Write(std::string_view("late"));
      ASSERT_TRUE(w.err.has_value());
      EXPECT_FALSE(w.err->SameAs(core::Timeout()) || w.err->SameAs(core::FileClosed()) ||
                   w.err->SameAs(core::Eof()))
          << w.err->Message();
    }
  }
}

// ---------------------------------------------------------------------------
// Message pipes

TEST_F(PipeTest, ZeroLengthMessageIsALastingEndOfStream) {
  for (bool duringTheRead : {false, true}) {
    SCOPED_TRACE(duringTheRead ? "the message arrives during the read" : "the message waits");
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    ASSERT_TRUE(server->Write("abc"));
    EXPECT_EQ(ReadSome(*conn), "abc");
    std::future<void> writer = std::async(std::launch::async, [&] {
      if (duringTheRead) LetItPend();
      EXPECT_TRUE(server->Write(""));
    });
    // Waiting for the writer here puts the message in the pipe before the read starts. In the
    // other case the read must start first, so the writer is collected after it.
    if (!duringTheRead) Get(writer);
    std::array<char, 16> buf;
    IoResult end = conn->Read(buf);
    EXPECT_EQ(end.n, 0u);
    ExpectErr(end, core::Eof());
    if (duringTheRead) Get(writer);

    // Later reads do not touch the pipe: what the server sends next stays there.
    ASSERT_TRUE(server->Write("def"));
    for (int i = 0; i < 3; ++i) {
      IoResult r = conn->Read(buf);
      EXPECT_EQ(r.n, 0u);
      ExpectErr(r, core::Eof());
    }
    // All three bytes of "def" are still unread, which proves that the three reads above answered
    // from remembered state.
    EXPECT_EQ(Waiting(*conn), 3u);
    // The other direction goes on.
    ASSERT_FALSE(conn->Write(std::string_view("still")).err);
    EXPECT_EQ(server->Read().data, "still");
  }
}

TEST_F(PipeTest, MessageLargerThanTheBufferComesInPiecesWithoutError) {
  const std::string message = "0123456789";
  struct Case {
    const char* what;
    bool readMessages;  // the client's end switched to message read mode
    bool arrivesWhileWaiting;
  };
  const Case cases[] = {
      {"byte read mode, message waiting", false, false},
      {"byte read mode, message arrives during the read", false, true},
      {"message read mode, message waiting", true, false},
      {"message read mode, message arrives during the read", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    if (c.readMessages) {
      // A longer message than the buffer then ends each read with ERROR_MORE_DATA.
      DWORD mode = PIPE_READMODE_MESSAGE;
      // A client's handle starts in byte read mode even on a message pipe, so the switch has to be
      // made on the handle itself, before the first read.
      ASSERT_TRUE(SetNamedPipeHandleState(HandleOf(*conn), &mode, nullptr, nullptr))
          << SystemText(GetLastError());
    }
    std::future<void> writer;
    if (c.arrivesWhileWaiting) {
      writer = std::async(std::launch::async, [&] {
        LetItPend();
        EXPECT_TRUE(server->Write(message));
      });
    } else {
      ASSERT_TRUE(server->Write(message));
    }
    std::string got;
    // Ten bytes through a buffer of four come as 4, 4 and 2. ERROR_MORE_DATA must not reach the
    // caller, and the check for a non-empty read keeps the loop from spinning without progress.
    while (got.size() < message.size()) {
      std::array<char, 4> buf;
      IoResult r = conn->Read(buf);
      ASSERT_FALSE(r.err) << ErrText(r) << " after " << got;
      ASSERT_GT(r.n, 0u);
      got.append(buf.data(), r.n);
    }
    EXPECT_EQ(got, message);
    // Just the cases with a late message start a writer; in the others the future is empty and
    // must not be waited on.
    if (writer.valid()) Get(writer);
  }
}

TEST_F(PipeTest, ZeroByteWriteOnAMessagePipeSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect(true));
  IoResult empty = conn->Write(std::span<const char>());
  EXPECT_EQ(empty.n, 0u);
  EXPECT_FALSE(empty.err) << ErrText(empty);
  ASSERT_FALSE(conn->Write(std::string_view("x")).err);
  // Had the empty write sent a message, this read would take it.
  Received first = server->Read();
  EXPECT_EQ(first.err, 0u);
  EXPECT_EQ(first.data, "x");
}

TEST_F(PipeTest, CloseWriteEndsTheServersStreamOnce) {
  ASSERT_NO_FATAL_FAILURE(Connect(true));
  MessageConn* m = Message();
  ASSERT_NE(m, nullptr);
  ASSERT_FALSE(conn->Write(std::string_view("data")).err);
  // It waits until the server has read what came before.
  auto closed = std::async(std::launch::async, [&] { return m->CloseWrite(); });
  EXPECT_EQ(server->Read().data, "data");
  // A zero-length message is a successful read of nothing, so err is 0. A closed pipe would give
  // an error code instead.
  Received end = server->Read();
  EXPECT_EQ(end.err, 0u) << SystemText(end.err);
  EXPECT_EQ(end.data, "");  // the zero-length message
  auto first = Get(closed);
  EXPECT_TRUE(first.has_value()) << first.error().Message();

  auto second = m->CloseWrite();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(WriteClosed()));
  EXPECT_EQ(second.error().Message(), "pipe has been closed for write");
  // The empty write is tried too: on an open connection it succeeds without sending anything, but
  // after CloseWrite() the closed state is checked first.
  for (std::string_view data : {std::string_view("x"), std::string_view()}) {
    IoResult w = conn->Write(data);
    EXPECT_EQ(w.n, 0u);
    ExpectErr(w, WriteClosed());
  }
  // Reading goes on.
  ASSERT_TRUE(server->Write("r"));
  EXPECT_EQ(ReadSome(*conn), "r");
}

// ---------------------------------------------------------------------------
// Deadlines and close

TEST_F(PipeTest, ReadDeadlineInThePastEndsAPendingReadAndLaterOnesUntilReset) {
  for (bool message : {false, true}) {
    SCOPED_TRACE(KindName(message));
    ASSERT_NO_FATAL_FAILURE(Connect(message));
    auto pending = std::async(std::launch::async, [&] {
      std::array<char, 16> buf;
      return conn->Read(buf);
    });
    LetItPend();
    conn->SetReadDeadline(Clock::now() - 1s);
    IoResult r = Get(pending);
    ExpectErr(r, core::Timeout());
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err->Message(), "i/o timeout");

    // Data waiting does not matter: the pipe is not read while timed out.
    ASSERT_TRUE(server->Write("a"));
    for (int i = 0; i < 3; ++i) {
      std::array<char, 16> buf;
      IoResult again = conn->Read(buf);
      ExpectErr(again, core::Timeout());
      EXPECT_EQ(again.n, 0u);
    }
    // The "a" is still in the pipe after three refused reads, so the reset below has something to
    // deliver.
    EXPECT_EQ(Waiting(*conn), 1u);
    // The other direction is not affected.
    EXPECT_FALSE(conn->Write(std::string_view("w")).err);
    EXPECT_EQ(server->Read().data, "w");

    // The zero time resets it...
    conn->SetReadDeadline({});
    EXPECT_EQ(ReadSome(*conn), "a");

    // ...and so does a deadline still ahead.
    conn->SetReadDeadline(Clock::now() - 1ms);
    ASSERT_TRUE(server->Write("b"));
    std::array<char, 16> buf;
    ExpectErr(conn->Read(buf), core::Timeout());
    conn->SetReadDeadline(Clock::now() + 1h);
    EXPECT_EQ(ReadSome(*conn), "b");
  }
}

TEST_F(PipeTest, DeadlineThatPassesEndsAPendingOperation) {
  struct Case {
    const char* what;
    bool write;
    bool setWhileWaiting;
    void (Conn::*set)(Clock::time_point);
  };
  const Case cases[] = {
      {"read deadline set before the read", false, false, &Conn::SetReadDeadline},
      {"read deadline set while the read waits", false, true, &Conn::SetReadDeadline},
      {"both deadlines set while the read waits", false, true, &Conn::SetDeadline},
      {"write deadline set before a write that cannot go out", true, false,
       &Conn::SetWriteDeadline},
      {"write deadline set while the write waits", true, true, &Conn::SetWriteDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Connect(false));
    if (c.write) FillPipe();
    // Taken after FillPipe(), which spends 200 ms on its own deadline and then clears it. A write
    // deadline set earlier would be wiped out.
    auto deadline = Clock::now() + 200ms;
    // The setter is called through a member pointer, which needs the raw pointer because
    // unique_ptr has no ->* operator.
    if (!c.setWhileWaiting) (conn.get()->*c.set)(deadline);
    auto pending = std::async(std::launch::async, [&] {
      // For a write, 4096 bytes are more than FillPipe() can have left free, since it stopped when
      // 1024 no longer fitted. The write therefore has to wait.
      std::array<char, 4096> buf{};
      return c.write ? conn->Write(buf) : conn->Read(buf);
    });
    if (c.setWhileWaiting) {
      LetItPend();
      // Worked out anew, because the pause has already used up about half of the first 200 ms.
      deadline = Clock::now() + 200ms;
      (conn.get()->*c.set)(deadline);
    }
    IoResult r = Get(pending);
    ExpectErr(r, core::Timeout());
    EXPECT_GE(Clock::now(), deadline);

    // Until reset, the direction fails at once; then it works again.
    std::array<char, 1> one{'z'};
    IoResult again = c.write ? conn->Write(one) : conn->Read(one);
    ExpectErr(again, core::Timeout());
    conn->SetDeadline({});
    if (c.write) {
      // The pipe is still full from FillPipe(), so the last write can go out only while the server
      // reads. The loop ends when a read fails, which closing the client brings about; that is why
      // Close() comes before join().
      std::thread drain([&] {
        while (server->Read().err == 0) {
        }
      });
      IoResult w = conn->Write(std::string_view("tail"));
      EXPECT_FALSE(w.err) << ErrText(w);
      conn->Close();
      drain.join();
    } else {
      ASSERT_TRUE(server->Write("r"));
      EXPECT_EQ(ReadSome(*conn), "r");
    }
  }
}

TEST_F(PipeTest, CloseEndsPendingOperationsAndRefusesLaterOnes) {
  struct Case {
    const char* what;
    bool message;
    bool write;
  };
  const Case cases[] = {
      {"pending read, byte pipe", false, false},
      {"pending read, message pipe", true, false},
      {"pending write", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Connect(c.message));
    if (c.write) FillPipe();
    auto pending = std::async(std::launch::async, [&] {
      std::array<char, 4096> buf{};
      return c.write ? conn->Write(buf) : conn->Read(buf);
    });
    LetItPend();
    conn->Close();
    IoResult r = Get(pending);
    ExpectErr(r, core::FileClosed());
    EXPECT_EQ(r.err->Message(), "file has already been closed");

    conn->Close();  // a second close does nothing
    EXPECT_EQ(conn->Fd(), 0);
    std::array<char, 16> buf{};
    ExpectErr(conn->Read(buf), core::FileClosed());
    ExpectErr(conn->Write(buf), core::FileClosed());
    auto flushed = conn->Flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_TRUE(flushed.error().SameAs(core::FileClosed()));
    // The handle is gone: the server sees the end after what was written.
    Received got;
    // After FillPipe() the server still has the filler to read, so the end shows up only behind
    // it. ERROR_MORE_DATA means that part of a message was delivered, so the loop goes on from
    // there too.
    do {
      got = server->Read();
    } while (got.err == 0 || got.err == ERROR_MORE_DATA);
    EXPECT_TRUE(got.AtEnd()) << SystemText(got.err);
  }
}

// ---------------------------------------------------------------------------
// Many operations at once, all through the one completion port

TEST_F(PipeTest, EachPendingReadGetsItsOwnConnectionsData) {
  constexpr int kConns = 6;
  std::vector<PipeInstance> servers;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    std::string p = dir.Path("many-" + std::to_string(i));
    // Even numbers are byte pipes and odd ones message pipes, so both kinds have reads pending at
    // the same time.
    servers.emplace_back(p, PipeOptions{.message = i % 2 == 1});
    auto dialled = DialPipe(p);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
    conns.push_back(std::move(*dialled));
    ASSERT_TRUE(servers.back().Accept());
  }
  std::vector<std::future<std::string>> reads;
  for (auto& c : conns) {
    // The lambda keeps a reference to the vector's element. That holds because conns no longer
    // grows once the reads have started.
    reads.push_back(std::async(std::launch::async, [&c] { return ReadSome(*c); }));
  }
  LetItPend();
  // Answered in the reverse order of the reads.
  for (int i = kConns - 1; i >= 0; --i) {
    ASSERT_TRUE(servers[i].Write("to " + std::to_string(i)));
  }
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(Get(reads[i]), "to " + std::to_string(i));
}

TEST_F(PipeTest, ConcurrentReadersAndWritersShareOneConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect(false, 1 << 16));
  constexpr int kWriters = 4, kWrites = 200, kChunk = 100, kReaders = 3;
  // 4 writers × 200 writes × 100 bytes = 80000 bytes, the count at which the server's reader
  // stops.
  constexpr std::size_t kToServer = std::size_t{kWriters} * kWrites * kChunk;
  std::string fromServer(1 << 20, '\0');
  for (std::size_t i = 0; i < fromServer.size(); ++i) {
    // Gives lower-case letters, 'a' for i = 0 and 'h' for i = 1. The i / 251 term shifts the
    // pattern now and then, so it does not simply repeat every 26 bytes.
    fromServer[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }

  // The server counts what each writer sent and sends its own stream.
  std::array<std::size_t, kWriters> perWriter{};
  std::thread serverReader([&] {
    std::size_t total = 0;
    while (total < kToServer) {
      Received r = server->Read();
      // An error ends the count early. The totals then fall short and the checks at the end fail,
      // instead of the test hanging.
      if (r.err != 0) return;
      total += r.data.size();
      for (char b : r.data) {
        if (b >= 'A' && b < 'A' + kWriters) ++perWriter[b - 'A'];
      }
    }
  });
  std::thread serverWriter([&] {
    for (std::size_t at = 0; at < fromServer.size(); at += 4096) {
      if (!server->Write(std::string_view(fromServer).substr(at, 4096))) return;
    }
  });

  // Three readers share one stream and take pieces in no fixed order, so the text cannot be put
  // together again. The number of bytes and the sum of their values do not depend on the order and
  // still show lost, doubled or changed data.
  std::atomic<std::size_t> readTotal{0}, readSum{0};
  // Readers take places 0 to 2 and writers 3 to 6; the joins below rely on this order, since the
  // writers end by themselves and the readers do not.
  std::vector<std::thread> threads;
  // Sized in full beforehand, so each reader fills its own place without a lock and nothing moves
  // under it.
  std::vector<std::optional<core::Error>> readerEnd(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      std::array<char, 1000> buf;
      for (;;) {
        IoResult r = conn->Read(buf);
        std::size_t sum = 0;
        for (std::size_t k = 0; k < r.n; ++k) sum += static_cast<unsigned char>(buf[k]);
        readSum += sum;
        readTotal += r.n;
        if (r.err) {
          readerEnd[i] = r.err;
          return;
        }
      }
    });
  }
  std::atomic<int> writeErrors{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string chunk(kChunk, static_cast<char>('A' + w));
      for (int k = 0; k < kWrites; ++k) {
        IoResult r = conn->Write(chunk);
        if (r.err || r.n != chunk.size()) ++writeErrors;
      }
    });
  }
  // Deadlines changed all the while, never to one that passes.
  std::atomic<bool> stop{false};
  std::thread deadlines([&] {
    while (!stop) {
      conn->SetDeadline(Clock::now() + 1h);
      conn->SetReadDeadline({});
      conn->SetWriteDeadline({});
    }
  });

  serverReader.join();
  serverWriter.join();
  // The server having written everything does not mean the clients have read it. Closing before
  // readTotal reaches 1 MiB could throw away data still on its way; the time limit turns lost data
  // into failed checks instead of an endless wait.
  auto until = Clock::now() + kGenerous;
  while (readTotal < fromServer.size() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  stop = true;
  deadlines.join();
  for (int w = 0; w < kWriters; ++w) threads[kReaders + w].join();
  conn->Close();  // ends the readers, all waiting now
  for (int i = 0; i < kReaders; ++i) threads[i].join();

  EXPECT_EQ(writeErrors, 0);
  // Each writer's letter must have arrived 200 × 100 = 20000 times.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(perWriter[w], std::size_t{kWrites} * kChunk) << w;
  std::size_t wantSum = 0;
  for (char b : fromServer) wantSum += static_cast<unsigned char>(b);
  EXPECT_EQ(readTotal, fromServer.size());
  EXPECT_EQ(readSum, wantSum);
  // The server's end is still open here, so the readers must report the local close, not an end of
  // stream or a timeout from the changing deadlines.
  for (const auto& end : readerEnd) {
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->SameAs(core::FileClosed())) << end->Message();
  }
}

}  // namespace
}  // namespace ctl::winio
