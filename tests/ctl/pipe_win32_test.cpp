// The named-pipe transport on Windows only: pipes of message type, a flush
// that waits for the server, and a dial that opens something else.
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

#include "ctl/agent_end.h"
#include "ctl/pipe_platform.h"
#include "ctl/pipe_server_win32.h"
#include "pipe/pipe.h"

namespace ctl::winio {
namespace {

using namespace ctl::test;

namespace core = tavrin::core;
using namespace std::chrono_literals;

template <class T>
T Get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kGenerous), std::future_status::ready) << "operation never ended";
  return f.get();
}

std::string ErrText(const IoResult& r) {
  return r.err ? r.err->Message() : "no error";
}

void ExpectErr(const IoResult& r, const core::Error& want) {
  ASSERT_TRUE(r.err.has_value()) << "wanted " << want.Message();
  EXPECT_TRUE(r.err->SameAs(want)) << r.err->Message() << ", wanted " << want.Message();
}

std::string ReadSome(Conn& conn, std::size_t max = 4096) {
  std::string buf(max, '\0');
  IoResult r = conn.Read(buf);
  EXPECT_FALSE(r.err) << ErrText(r);
  buf.resize(r.n);
  return buf;
}

TEST(DialPipe, SomethingThatIsNotAPipeIsRefusedAndLeftClosed) {
  wchar_t dir[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  wchar_t file[MAX_PATH];
  ASSERT_NE(GetTempFileNameW(dir, L"tvn", 0, file), 0u);
  int n = WideCharToMultiByte(CP_UTF8, 0, file, -1, nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, file, -1, path.data(), n, nullptr, nullptr);

  // A regular file opens, but is no pipe: the dial fails after the open.
  auto conn = DialPipe(path);
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().Message().rfind("open ", 0), 0u) << conn.error().Message();
  // The dial opened it without sharing: a handle left open would keep it.
  EXPECT_TRUE(DeleteFileW(file)) << SystemText(GetLastError());
}

// A dialled connection and the server's end of it, which the test drives
// directly: it needs empty messages and Windows error codes.
class WindowsPipeTest : public testing::Test {
 protected:
  void Connect(bool message) {
    conn.reset();
    server.reset();
    path = dir.Path(std::to_string(++pipes));
    server.emplace(path, PipeOptions{.message = message});
    auto dialled = DialPipe(path);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
    conn = std::move(*dialled);
    ASSERT_TRUE(server->Accept());
  }

  MessageConn* Message() { return dynamic_cast<MessageConn*>(conn.get()); }

  PipeDir dir;
  int pipes = 0;
  std::string path;
  std::optional<PipeInstance> server;
  std::unique_ptr<Conn> conn;
};

// Helper threads here hand what they got to the test's thread, which checks
// it. A thread that makes a GoogleTest check gets a GoogleTest watcher thread
// that ends by itself after it, and Wine 8 can run the exit of a thread that
// is ending as the process ends twice: its server pipes are closed twice
// ("wine client error: ... Bad file descriptor"), or the exit crashes or hangs.
TEST_F(WindowsPipeTest, FlushWaitsUntilTheServerHasRead) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  ASSERT_FALSE(conn->Write(std::string_view("flushed")).err);
  std::atomic<bool> reading{false};
  auto reader = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    reading = true;
    return server->Read().data;
  });
  auto flushed = conn->Flush();
  EXPECT_TRUE(flushed.has_value()) << flushed.error().Message();
  EXPECT_TRUE(reading) << "the flush did not wait for the server";
  EXPECT_EQ(Get(reader), "flushed");
}

// A flush is an operation of the connection like a read: close ends it, and
// does not close the handle while the call is still using it.
TEST_F(WindowsPipeTest, CloseEndsAPendingFlush) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  ASSERT_FALSE(conn->Write(std::string_view("unread")).err);
  Pending pending;
  auto flushing = std::async(std::launch::async, [&] {
    pending.Mark();
    return conn->Flush();
  });
  pending.Wait();
  conn->Close();
  auto flushed = Get(flushing);
  ASSERT_FALSE(flushed.has_value()) << "the flush ended without the server reading";
  EXPECT_TRUE(flushed.error().SameAs(core::FileClosed())) << flushed.error().Message();
  EXPECT_EQ(conn->Fd(), 0);
  // What was written stays written: the server reads it, then the end.
  EXPECT_EQ(server->Read().data, "unread");
  EXPECT_TRUE(server->Read().AtEnd());
}

// Two closes at once, with a read pending: the caller of either may destroy
// the connection as soon as its call returns, so neither returns before the
// handle is closed.
TEST_F(WindowsPipeTest, NoCloseReturnsBeforeTheHandleIsClosed) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Connect(false));
    Pending pending;
    auto reading = std::async(std::launch::async, [&] {
      pending.Mark();
      std::array<char, 16> buf;
      return conn->Read(buf);
    });
    pending.Wait();
    std::atomic<int> ready{0};
    auto close = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      conn->Close();
      return conn->Fd();
    };
    auto first = std::async(std::launch::async, close);
    auto second = std::async(std::launch::async, close);
    EXPECT_EQ(Get(first), 0);
    EXPECT_EQ(Get(second), 0);
    ExpectErr(Get(reading), core::FileClosed());
  }
}

// A completion that no live operation owns (Windows may queue one for a read
// that already ended at once; here one is posted by hand) is dropped: the
// memory its OVERLAPPED names is not written, and the worker goes on handing
// results to the operations that wait for them.
TEST_F(WindowsPipeTest, ACompletionNoOperationOwnsIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  alignas(OVERLAPPED) std::array<unsigned char, 256> stray;
  stray.fill(0xA5);
  const std::array<unsigned char, 256> untouched = stray;
  ASSERT_TRUE(PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(detail::CompletionPort()), 3, 0,
                                         reinterpret_cast<OVERLAPPED*>(stray.data())))
      << SystemText(GetLastError());
  for (const std::string_view data : {"first", "second"}) {
    Pending pending;
    auto reading = std::async(std::launch::async, [&] {
      pending.Mark();
      std::array<char, 16> buf;
      IoResult r = conn->Read(buf);
      return r.err ? ErrText(r) : std::string(buf.data(), r.n);
    });
    pending.Wait();
    ASSERT_TRUE(server->Write(data));
    EXPECT_EQ(Get(reading), data);
  }
  EXPECT_TRUE(stray == untouched) << "the stray completion was written through";
}

// ---------------------------------------------------------------------------
// Message pipes

TEST_F(WindowsPipeTest, ZeroLengthMessageIsALastingEndOfStream) {
  for (bool duringTheRead : {false, true}) {
    SCOPED_TRACE(duringTheRead ? "the message arrives during the read" : "the message waits");
    ASSERT_NO_FATAL_FAILURE(Connect(true));
    ASSERT_TRUE(server->Write("abc"));
    EXPECT_EQ(ReadSome(*conn), "abc");
    Pending pending;
    std::future<IoResult> reading;
    if (duringTheRead) {
      reading = std::async(std::launch::async, [&] {
        pending.Mark();
        std::array<char, 16> buf;
        return conn->Read(buf);
      });
      pending.Wait();
    }
    ASSERT_TRUE(server->Write(""));
    IoResult end;
    if (duringTheRead) {
      end = Get(reading);
    } else {
      std::array<char, 16> buf;
      end = conn->Read(buf);
    }
    EXPECT_EQ(end.n, 0u);
    ExpectErr(end, core::Eof());

    // Later reads do not touch the pipe: what the server sends next stays there.
    ASSERT_TRUE(server->Write("def"));
    for (int i = 0; i < 3; ++i) {
      std::array<char, 16> buf;
      IoResult r = conn->Read(buf);
      EXPECT_EQ(r.n, 0u);
      ExpectErr(r, core::Eof());
    }
    EXPECT_EQ(Unread(*conn), 3u);
    // The other direction goes on.
    ASSERT_FALSE(conn->Write(std::string_view("still")).err);
    EXPECT_EQ(server->Read().data, "still");
  }
}

TEST_F(WindowsPipeTest, MessageLargerThanTheBufferComesInPiecesWithoutError) {
  const std::string message = "0123456789";
  // In message read mode each short read ends with ERROR_MORE_DATA: at once
  // for a message already waiting, with the count only in the OVERLAPPED; a
  // message that arrives during the read ends it through the completion port.
  // Both paths are taken here. The transport's own handles stay in byte read
  // mode.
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
      DWORD mode = PIPE_READMODE_MESSAGE;
      ASSERT_TRUE(
          SetNamedPipeHandleState(reinterpret_cast<HANDLE>(conn->Fd()), &mode, nullptr, nullptr))
          << SystemText(GetLastError());
    }
    Pending pending;
    std::future<bool> writer;
    if (c.arrivesWhileWaiting) {
      writer = std::async(std::launch::async, [&] {
        pending.Wait();
        return server->Write(message);
      });
    } else {
      ASSERT_TRUE(server->Write(message));
    }
    std::string got;
    pending.Mark();
    while (got.size() < message.size()) {
      std::array<char, 4> buf;
      IoResult r = conn->Read(buf);
      ASSERT_FALSE(r.err) << ErrText(r) << " after " << got;
      ASSERT_GT(r.n, 0u);
      got.append(buf.data(), r.n);
    }
    EXPECT_EQ(got, message);
    if (writer.valid()) {
      EXPECT_TRUE(Get(writer)) << "the server could not write";
    }
  }
}

TEST_F(WindowsPipeTest, ZeroByteWriteOnAMessagePipeSendsNothing) {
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

TEST_F(WindowsPipeTest, CloseWriteEndsTheServersStreamOnce) {
  ASSERT_NO_FATAL_FAILURE(Connect(true));
  MessageConn* m = Message();
  ASSERT_NE(m, nullptr);
  ASSERT_FALSE(conn->Write(std::string_view("data")).err);
  // It waits until the server has read what came before.
  auto closed = std::async(std::launch::async, [&] { return m->CloseWrite(); });
  EXPECT_EQ(server->Read().data, "data");
  Received end = server->Read();
  EXPECT_EQ(end.err, 0u) << SystemText(end.err);
  EXPECT_EQ(end.data, "");  // the zero-length message
  auto first = Get(closed);
  EXPECT_TRUE(first.has_value()) << first.error().Message();

  auto second = m->CloseWrite();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(WriteClosed()));
  EXPECT_EQ(second.error().Message(), "pipe has been closed for write");
  for (std::string_view data : {std::string_view("x"), std::string_view()}) {
    IoResult w = conn->Write(data);
    EXPECT_EQ(w.n, 0u);
    ExpectErr(w, WriteClosed());
  }
  // Reading goes on.
  ASSERT_TRUE(server->Write("r"));
  EXPECT_EQ(ReadSome(*conn), "r");
}

}  // namespace
}  // namespace ctl::winio
