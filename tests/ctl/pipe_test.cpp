// The pipe transport against this platform's server end, played by the test:
// a Unix socket on Linux, a named pipe of each type on Windows. What only one
// platform has (peer checks, message pipes) is in pipe_posix_test.cpp and
// pipe_win32_test.cpp.
#include "pipe/pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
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
#include "ctl/pipe_platform.h"

namespace ctl::winio {
namespace {

using namespace ctl::test;

namespace core = tavrin::core;
using namespace std::chrono_literals;

// Runs fn on a thread of its own, marked for pending.Wait().
template <class Fn>
auto OnThread(Pending& pending, Fn fn) {
  return std::async(std::launch::async, [&pending, fn]() mutable {
    pending.Mark();
    return fn();
  });
}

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

// Client side: reads until n bytes have come, however they were split.
std::string ReadExactly(Conn& conn, std::size_t n) {
  std::string out;
  std::array<char, 4096> buf;
  while (out.size() < n) {
    IoResult r = conn.Read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    out.append(buf.data(), r.n);
    if (r.err) {
      ADD_FAILURE() << "read ended early: " << r.err->Message();
      break;
    }
  }
  return out;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// ---------------------------------------------------------------------------
// Dialling

TEST(DialPipe, OpenFailureIsTheOpenErrorAtOnce) {
  PipeDir dir;
  OpenFailures failures(dir);
  for (const OpenFailure& c : failures.cases) {
    SCOPED_TRACE(c.what);
    // A long timeout: a dial that retried would run into it.
    auto start = Clock::now();
    auto conn = DialPipe(c.path, 10s);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_FALSE(core::Is(conn.error(), core::Timeout()));
    EXPECT_LT(took, 5s);
  }
}

TEST(DialPipe, BusyPipeTimesOut) {
  PipeDir dir;
  BusyPipe busy(dir.Path("busy"));
  ASSERT_TRUE(busy.Busy());

  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    Clock::duration atLeast, atMost;
  };
  const Case cases[] = {
      {std::nullopt, 1900ms, 10s},  // the default of 2 s
      {300ms, 290ms, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout ? "300 ms" : "no timeout");
    auto start = Clock::now();
    auto conn = DialPipe(busy.Path(), c.timeout);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().SameAs(core::Timeout())) << conn.error().Message();
    EXPECT_EQ(conn.error().Message(), "i/o timeout");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
}

TEST(DialPipe, BusyPipeIsRetriedUntilAnInstanceIsFree) {
  PipeDir dir;
  BusyPipe busy(dir.Path("busy"));
  ASSERT_TRUE(busy.Busy());

  Pending pending;
  auto dial = OnThread(pending, [&] { return DialPipe(busy.Path(), 30s); });
  // Asleep between two attempts.
  pending.Wait();
  AgentEnd server = busy.Free();
  ASSERT_TRUE(server.Valid());
  auto conn = Get(dial);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_FALSE((*conn)->Write(std::string_view("hi")).err);
  EXPECT_EQ(server.ReadN(2), "hi");
}

TEST(DialPipe, EndOfTheContextEndsTheDial) {
  PipeDir dir;
  BusyPipe busy(dir.Path("busy"));
  ASSERT_TRUE(busy.Busy());

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Pending pending;
  auto dial = OnThread(pending, [&, ctx = ctx] { return DialPipeContext(ctx, busy.Path()); });
  pending.Wait();
  cancel();
  auto conn = Get(dial);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(core::Canceled())) << conn.error().Message();

  // Its deadline, through DialPipeContext, is the context's own error.
  auto [timed, cancelTimed] = core::WithTimeout(core::Context::Background(), 100ms);
  auto late = DialPipeContext(timed, busy.Path());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().SameAs(core::DeadlineExceeded())) << late.error().Message();
}

// ---------------------------------------------------------------------------
// A dialled connection and the server's end of it, over each kind of pipe a
// server may offer here.

class PipeTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { Connect(); }

  // A fresh pipe, dialled and accepted: for each case of a table.
  void Connect() {
    conn.reset();
    server.Close();
    path = dir.Path(std::to_string(++pipes));
    listener = std::make_unique<AgentListener>(path, GetParam());
    auto dialled = DialPipe(path);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
    conn = std::move(*dialled);
    server = listener->Accept();
    ASSERT_TRUE(server.Valid());
  }

  // Fills the buffers towards the server, which does not read: the next
  // write waits. Small writes, since on a Windows pipe one that does not fit
  // waits whole. Returns how many bytes went.
  std::size_t FillPipe() {
    conn->SetWriteDeadline(Clock::now() + 200ms);
    const std::string chunk(1024, 'f');
    std::size_t sent = 0;
    for (;;) {
      IoResult r = conn->Write(chunk);
      sent += r.n;
      if (r.err) break;
    }
    conn->SetWriteDeadline({});
    return sent;
  }

  PipeDir dir;
  int pipes = 0;
  std::string path;
  std::unique_ptr<AgentListener> listener;
  std::unique_ptr<Conn> conn;
  AgentEnd server;
};

INSTANTIATE_TEST_SUITE_P(Pipes, PipeTest, testing::ValuesIn(AgentKinds()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST_P(PipeTest, BytesFlowBothWaysAndTheConnectionFollowsThePipe) {
  // Only a pipe of message type is dialled as a message connection.
  EXPECT_EQ(dynamic_cast<MessageConn*>(conn.get()) != nullptr, GetParam() == "message");

  IoResult w = conn->Write(std::string_view("ping"));
  EXPECT_FALSE(w.err) << ErrText(w);
  EXPECT_EQ(w.n, 4u);
  EXPECT_EQ(server.ReadN(4), "ping");
  ASSERT_TRUE(server.Write("pong"));
  EXPECT_EQ(ReadExactly(*conn, 4), "pong");

  for (const PipeAddress& a : {conn->LocalAddr(), conn->RemoteAddr()}) {
    EXPECT_EQ(a.Network(), "pipe");
    EXPECT_EQ(a.String(), path);
  }
  ExpectOpenHandle(*conn);
  auto flushed = conn->Flush();
  EXPECT_TRUE(flushed.has_value()) << flushed.error().Message();
}

TEST_P(PipeTest, EmptyBuffersMoveNothingAndAreNotEndOfStream) {
  ASSERT_TRUE(server.Write("x"));
  IoResult r = conn->Read(std::span<char>());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err) << ErrText(r);
  IoResult w = conn->Write(std::span<const char>());
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err) << ErrText(w);
  // The byte waiting was left alone.
  EXPECT_EQ(ReadExactly(*conn, 1), "x");
}

TEST_P(PipeTest, ReadReturnsWhatHasArrivedAndTheCallerReassembles) {
  ASSERT_TRUE(server.Write("abc"));
  // A larger buffer does not wait to be filled.
  EXPECT_EQ(ReadSome(*conn, 100), "abc");

  // Far more than the buffers hold, written in uneven pieces (on a message
  // pipe, messages of those sizes).
  const std::string big = Pattern(3 << 20);
  std::thread writer([&] {
    std::string_view rest = big;
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      std::size_t n = std::min(piece, rest.size());
      if (!server.Write(rest.substr(0, n))) return;
      rest.remove_prefix(n);
    }
  });
  std::string got = ReadExactly(*conn, big.size());
  writer.join();
  EXPECT_TRUE(got == big) << "the data came back changed";
}

// ---------------------------------------------------------------------------
// Deadlines and close

TEST_P(PipeTest, ReadDeadlineInThePastEndsAPendingReadAndLaterOnesUntilReset) {
  Pending pending;
  auto reading = OnThread(pending, [&] {
    std::array<char, 16> buf;
    return conn->Read(buf);
  });
  pending.Wait();
  conn->SetReadDeadline(Clock::now() - 1s);
  IoResult r = Get(reading);
  ExpectErr(r, core::Timeout());
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err->Message(), "i/o timeout");

  // Data waiting does not matter: the pipe is not read while timed out.
  ASSERT_TRUE(server.Write("a"));
  for (int i = 0; i < 3; ++i) {
    std::array<char, 16> buf;
    IoResult again = conn->Read(buf);
    ExpectErr(again, core::Timeout());
    EXPECT_EQ(again.n, 0u);
  }
  EXPECT_EQ(Unread(*conn), 1u);
  // The other direction is not affected.
  EXPECT_FALSE(conn->Write(std::string_view("w")).err);
  EXPECT_EQ(server.ReadN(1), "w");

  // The zero time resets it...
  conn->SetReadDeadline({});
  EXPECT_EQ(ReadSome(*conn), "a");

  // ...and so does a deadline still ahead.
  conn->SetReadDeadline(Clock::now() - 1ms);
  ASSERT_TRUE(server.Write("b"));
  std::array<char, 16> buf;
  ExpectErr(conn->Read(buf), core::Timeout());
  conn->SetReadDeadline(Clock::now() + 1h);
  EXPECT_EQ(ReadSome(*conn), "b");
}

TEST_P(PipeTest, ReadDeadlineThatPassesEndsAPendingRead) {
  struct Case {
    const char* what;
    bool setWhileWaiting;
    void (Conn::*set)(Clock::time_point);
  };
  const Case cases[] = {
      {"read deadline set before the read", false, &Conn::SetReadDeadline},
      {"read deadline set while the read waits", true, &Conn::SetReadDeadline},
      {"both deadlines set while the read waits", true, &Conn::SetDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto deadline = Clock::now() + 200ms;
    if (!c.setWhileWaiting) (conn.get()->*c.set)(deadline);
    Pending pending;
    auto reading = OnThread(pending, [&] {
      std::array<char, 16> buf;
      return conn->Read(buf);
    });
    if (c.setWhileWaiting) {
      pending.Wait();
      deadline = Clock::now() + 200ms;
      (conn.get()->*c.set)(deadline);
    }
    IoResult r = Get(reading);
    ExpectErr(r, core::Timeout());
    EXPECT_GE(Clock::now(), deadline);

    // Until reset, reads fail at once; then they work again.
    std::array<char, 1> one;
    ExpectErr(conn->Read(one), core::Timeout());
    conn->SetDeadline({});
    ASSERT_TRUE(server.Write("r"));
    EXPECT_EQ(ReadSome(*conn), "r");
  }
}

TEST_P(PipeTest, WriteDeadlineEndsAWriteThatCannotGoOut) {
  struct Case {
    const char* what;
    bool fillFirst;  // else one write larger than the buffers
    bool setWhileWaiting;
    bool past;  // a deadline in the past, else one 200 ms ahead
  };
  const Case cases[] = {
      {"deadline ahead passes during a large write", false, false, false},
      {"deadline in the past set while a large write waits", false, true, true},
      {"deadline ahead set before a write into a full pipe", true, false, false},
      {"deadline ahead set while a write into a full pipe waits", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::size_t filled = c.fillFirst ? FillPipe() : 0;
    const std::string data = Pattern(c.fillFirst ? 4096 : 16 << 20);
    Clock::time_point deadline{};
    if (!c.setWhileWaiting) {
      deadline = Clock::now() + 200ms;
      conn->SetWriteDeadline(deadline);
    }
    Pending pending;
    auto writing = OnThread(pending, [&] { return conn->Write(data); });
    if (c.setWhileWaiting) {
      pending.Wait();
      deadline = c.past ? Clock::now() - 1s : Clock::now() + 200ms;
      conn->SetWriteDeadline(deadline);
    }
    IoResult w = Get(writing);
    ExpectErr(w, core::Timeout());
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_LT(w.n, data.size());
    // What a write moved before its deadline is reported, or none of it moved.
    if (!c.fillFirst) {
      EXPECT_EQ(w.n > 0, kWritesMoveInPart) << w.n << " bytes reported";
    }

    // Later writes fail at once; reads still work.
    IoResult again = conn->Write(std::string_view("x"));
    ExpectErr(again, core::Timeout());
    EXPECT_EQ(again.n, 0u);
    ASSERT_TRUE(server.Write("r"));
    EXPECT_EQ(ReadSome(*conn), "r");

    // Reset: the counts reported are exactly what the server gets.
    conn->SetWriteDeadline({});
    std::string received;
    std::thread drain([&] { received = server.ReadToEnd(); });
    IoResult tail = conn->Write(std::string_view("tail"));
    EXPECT_FALSE(tail.err) << ErrText(tail);
    conn->Close();
    drain.join();
    ASSERT_EQ(received.size(), filled + w.n + 4);
    EXPECT_EQ(received.find_first_not_of('f'), filled);
    EXPECT_TRUE(received.compare(filled, w.n, data, 0, w.n) == 0);
    EXPECT_EQ(received.substr(filled + w.n), "tail");
  }
}

TEST_P(PipeTest, CloseEndsPendingOperationsAndRefusesLaterOnes) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "pending write" : "pending read");
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (write) FillPipe();
    Pending pending;
    auto op = OnThread(pending, [&] {
      std::array<char, 4096> buf{};
      return write ? conn->Write(buf) : conn->Read(buf);
    });
    pending.Wait();
    conn->Close();
    IoResult r = Get(op);
    ExpectErr(r, core::FileClosed());
    EXPECT_EQ(r.err->Message(), "file has already been closed");

    conn->Close();  // a second close does nothing
    if (kHandleClearedOnClose) {
      EXPECT_EQ(conn->Fd(), 0);
    }
    std::array<char, 16> buf{};
    ExpectErr(conn->Read(buf), core::FileClosed());
    ExpectErr(conn->Write(buf), core::FileClosed());
    auto flushed = conn->Flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_TRUE(flushed.error().SameAs(core::FileClosed()));
    // The handle is gone: the server sees the end after what was written.
    EXPECT_TRUE(server.SeesEnd());
  }
}

TEST_P(PipeTest, PeerGoneIsEndOfStream) {
  struct Case {
    const char* what;
    std::string sent;       // by the server before it closes
    bool clientWroteFirst;  // unread data at the server (a reset on a socket)
    bool closeWhileWaiting;
  };
  const Case cases[] = {
      {"closed before the read", "", false, false},
      {"closed while the read waits", "", false, true},
      {"data, then closed", "abc", false, false},
      {"closed with our bytes unread", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (c.clientWroteFirst) {
      ASSERT_FALSE(conn->Write(std::string_view("unread")).err);
    }
    if (!c.sent.empty()) {
      ASSERT_TRUE(server.Write(c.sent));
    }
    if (!c.closeWhileWaiting) server.Close();
    Pending pending;
    auto reading = OnThread(pending, [&] {
      std::string got;
      std::array<char, 2> buf;  // small, so that the data takes several reads
      for (;;) {
        IoResult r = conn->Read(buf);
        got.append(buf.data(), r.n);
        if (r.err) return std::pair(got, r);
      }
    });
    if (c.closeWhileWaiting) {
      pending.Wait();
      server.Close();
    }
    auto [got, last] = Get(reading);
    EXPECT_EQ(got, c.sent);
    ExpectErr(last, core::Eof());
    std::array<char, 2> buf;
    ExpectErr(conn->Read(buf), core::Eof());  // and it stays so

    // Writing to a peer that is gone is the system's error (not a signal
    // that ends the process).
    IoResult w = conn->Write(std::string_view("late"));
    ASSERT_TRUE(w.err.has_value());
    EXPECT_FALSE(w.err->SameAs(core::Timeout()) || w.err->SameAs(core::FileClosed()) ||
                 w.err->SameAs(core::Eof()))
        << w.err->Message();
  }
}

// ---------------------------------------------------------------------------
// Many operations at once, all through the one completion worker

TEST_P(PipeTest, EachPendingReadGetsItsOwnConnectionsData) {
  constexpr int kConns = 6;
  std::vector<std::unique_ptr<AgentListener>> listeners;
  std::vector<AgentEnd> servers;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    std::string p = dir.Path("many-" + std::to_string(i));
    listeners.push_back(std::make_unique<AgentListener>(p, GetParam()));
    auto dialled = DialPipe(p);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
    conns.push_back(std::move(*dialled));
    servers.push_back(listeners.back()->Accept());
    ASSERT_TRUE(servers.back().Valid());
  }
  std::vector<Pending> pending(kConns);
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < kConns; ++i) {
    reads.push_back(OnThread(pending[i], [c = conns[i].get()] { return ReadSome(*c); }));
  }
  for (const Pending& p : pending) p.Wait();
  // Answered in the reverse order of the reads.
  for (int i = kConns - 1; i >= 0; --i) {
    ASSERT_TRUE(servers[i].Write("to " + std::to_string(i)));
  }
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(Get(reads[i]), "to " + std::to_string(i));
}

TEST_P(PipeTest, ConcurrentReadersAndWritersShareOneConnection) {
  constexpr int kWriters = 4, kWrites = 200, kChunk = 100, kReaders = 3;
  constexpr std::size_t kToServer = std::size_t{kWriters} * kWrites * kChunk;
  const std::string fromServer = Pattern(1 << 20);

  // The server counts what each writer sent and sends its own stream.
  std::array<std::size_t, kWriters> perWriter{};
  std::thread serverReader([&] {
    for (char b : server.ReadN(kToServer)) {
      if (b >= 'A' && b < 'A' + kWriters) ++perWriter[b - 'A'];
    }
  });
  std::thread serverWriter([&] {
    for (std::size_t at = 0; at < fromServer.size(); at += 4096) {
      if (!server.Write(std::string_view(fromServer).substr(at, 4096))) return;
    }
  });

  std::atomic<std::size_t> readTotal{0}, readSum{0};
  std::vector<std::thread> threads;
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
  auto until = Clock::now() + kGenerous;
  while (readTotal < fromServer.size() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  stop = true;
  deadlines.join();
  for (int w = 0; w < kWriters; ++w) threads[kReaders + w].join();
  conn->Close();  // ends the readers, all waiting now
  for (int i = 0; i < kReaders; ++i) threads[i].join();

  EXPECT_EQ(writeErrors, 0);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(perWriter[w], std::size_t{kWrites} * kChunk) << w;
  std::size_t wantSum = 0;
  for (char b : fromServer) wantSum += static_cast<unsigned char>(b);
  EXPECT_EQ(readTotal, fromServer.size());
  EXPECT_EQ(readSum, wantSum);
  for (const auto& end : readerEnd) {
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->SameAs(core::FileClosed())) << end->Message();
  }
}

}  // namespace
}  // namespace ctl::winio
