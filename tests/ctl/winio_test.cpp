#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ctl/socket_support.h"
#include "winio/pipe.h"

namespace ctl::winio {
namespace {

using namespace ctl::test;

namespace core = tavrin::core;
using namespace std::chrono_literals;

sockaddr_un AddrOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A socket bound to path; listening unless backlog is nullopt.
UniqueFd Bind(const std::string& path, std::optional<int> backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = AddrOf(path);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog && ::listen(fd.get(), *backlog) != 0)) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// A raw connect, as a second client that only takes up room in the backlog.
// -1 with errno set when it fails.
int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr = AddrOf(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Server side: up to n bytes, fewer only at end of stream.
std::string ReadN(int fd, std::size_t n) {
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < n && PollFor(fd, POLLIN)) {
    ssize_t got = ::read(fd, buf.data(), std::min(buf.size(), n - out.size()));
    if (got <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(got));
  }
  return out;
}

std::string ReadToEof(int fd) {
  return ReadN(fd, SIZE_MAX);
}

// Waits until thread tid sleeps in the kernel: an operation started on it is
// then pending. On a timeout the test goes on and the operation, not yet
// pending, still has to give the same result.
void WaitBlocked(const std::atomic<pid_t>& tid) {
  auto until = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < until) {
    if (pid_t t = tid.load(); t != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Runs fn on a thread of its own, publishing the thread's id.
template <class Fn>
auto OnThread(std::atomic<pid_t>& tid, Fn fn) {
  return std::async(std::launch::async, [&tid, fn]() mutable {
    tid = ::gettid();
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

TEST(DialPipe, NothingListeningIsTheOpenErrorAtOnce) {
  TempDir dir;
  // A socket bound but not listening, and one whose listener has gone.
  const std::string unlistened = dir.Path("bound");
  UniqueFd bound = Bind(unlistened, std::nullopt);
  const std::string stale = dir.Path("stale");
  Bind(stale, 16).Reset();
  const std::string regular = dir.Path("file");
  std::ofstream(regular) << "x";

  struct Case {
    const char* what;
    std::string path;
    int errnum;
  };
  const Case cases[] = {
      {"no socket file", dir.Path("absent"), ENOENT},
      {"no folder", dir.Path("absent/pipe"), ENOENT},
      {"socket nobody listens on", unlistened, ECONNREFUSED},
      {"socket whose listener has gone", stale, ECONNREFUSED},
      {"not a socket", regular, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A long timeout: a dial that retried would run into it.
    auto start = Clock::now();
    auto conn = DialPipe(c.path, 10s);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), "open " + c.path + ": " + std::strerror(c.errnum));
    EXPECT_FALSE(core::Is(conn.error(), core::Timeout()));
    EXPECT_LT(took, 5s);
  }
}

// A listener whose backlog is full: connect() gets EAGAIN, all instances busy.
struct BusyPipe {
  TempDir dir;
  std::string path = dir.Path("busy");
  UniqueFd listener = Bind(path, 0);
  UniqueFd queued{RawConnect(path)};

  // Whether the backlog really is full.
  bool Busy() {
    int fd = RawConnect(path);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    return errno == EAGAIN;
  }
};

TEST(DialPipe, BusyPipeTimesOut) {
  BusyPipe busy;
  ASSERT_GE(busy.queued.get(), 0) << std::strerror(errno);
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
    auto conn = DialPipe(busy.path, c.timeout);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().SameAs(core::Timeout())) << conn.error().Message();
    EXPECT_EQ(conn.error().Message(), "i/o timeout");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
}

TEST(DialPipe, BusyPipeIsRetriedUntilASlotFrees) {
  BusyPipe busy;
  ASSERT_GE(busy.queued.get(), 0) << std::strerror(errno);
  ASSERT_TRUE(busy.Busy());

  std::atomic<pid_t> tid{0};
  auto dial = OnThread(tid, [&] { return DialPipe(busy.path, 30s); });
  // Asleep between two attempts.
  WaitBlocked(tid);
  UniqueFd first = Accept(busy.listener.get());
  ASSERT_GE(first.get(), 0);

  auto conn = Get(dial);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  UniqueFd server = Accept(busy.listener.get());
  ASSERT_GE(server.get(), 0);
  ASSERT_FALSE((*conn)->Write(std::string_view("hi")).err);
  EXPECT_EQ(ReadN(server.get(), 2), "hi");
}

TEST(DialPipe, EndOfTheContextEndsTheDial) {
  BusyPipe busy;
  ASSERT_TRUE(busy.Busy());

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<pid_t> tid{0};
  auto dial = OnThread(tid, [&, ctx = ctx] { return DialPipeContext(ctx, busy.path); });
  WaitBlocked(tid);
  cancel();
  auto conn = Get(dial);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(core::Canceled())) << conn.error().Message();

  // Its deadline, through DialPipeContext, is the context's own error.
  auto [timed, cancelTimed] = core::WithTimeout(core::Context::Background(), 100ms);
  auto late = DialPipeContext(timed, busy.path);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().SameAs(core::DeadlineExceeded())) << late.error().Message();
}

TEST(DialPipe, ServerOfAnotherUserIsRefusedBeforeAnyByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.Path("pipe");

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: system calls only, and a bound on its life.
    ::alarm(30);
    ::close(ready[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = AddrOf(path);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l, 4) != 0) {
      ::_exit(11);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(12);
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) ::_exit(13);
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof buf);
    // 0: the client went away without a byte.
    ::_exit(n == 0 ? 0 : n > 0 ? 1 : 14);
  }
  ::close(ready[1]);
  UniqueFd readyFd(ready[0]);
  char r = 0;
  ASSERT_TRUE(PollFor(readyFd.get(), POLLIN));
  ASSERT_EQ(::read(readyFd.get(), &r, 1), 1) << "the server could not start";

  auto conn = DialPipe(path);
  ASSERT_FALSE(conn.has_value());
  const std::string& text = conn.error().Message();
  EXPECT_NE(text.find(path), std::string::npos) << text;
  EXPECT_NE(text.find("user 65534"), std::string::npos) << text;

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "server killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the server received bytes; 10 and up: setup failed";
}

// ---------------------------------------------------------------------------
// A dialled connection and the server's end of it.

class PipeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dialled = DialPipe(path);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
    conn = std::move(*dialled);
    server = Accept(listener.get());
    ASSERT_GE(server.get(), 0);
  }

  // A fresh connection, for each case of a table.
  void Reconnect() {
    conn.reset();
    server.Reset();
    SetUp();
  }

  // Fills the socket buffers towards the server, which does not read.
  // Returns how many bytes went.
  std::size_t FillPipe() {
    conn->SetWriteDeadline(Clock::now() + 50ms);
    std::string chunk(1 << 20, 'f');
    std::size_t sent = 0;
    for (;;) {
      IoResult r = conn->Write(chunk);
      sent += r.n;
      if (r.err) break;
    }
    conn->SetWriteDeadline({});
    return sent;
  }

  TempDir dir;
  std::string path = dir.Path("pipe");
  UniqueFd listener = Bind(path, 16);
  std::unique_ptr<Conn> conn;
  UniqueFd server;
};

TEST_F(PipeTest, BytesFlowBothWaysAndTheAddressesNameThePipe) {
  IoResult w = conn->Write(std::string_view("ping"));
  EXPECT_FALSE(w.err) << ErrText(w);
  EXPECT_EQ(w.n, 4u);
  EXPECT_EQ(ReadN(server.get(), 4), "ping");
  ASSERT_TRUE(WriteAll(server.get(), "pong"));
  EXPECT_EQ(ReadExactly(*conn, 4), "pong");

  for (const PipeAddress& a : {conn->LocalAddr(), conn->RemoteAddr()}) {
    EXPECT_EQ(a.Network(), "pipe");
    EXPECT_EQ(a.String(), path);
  }
  struct stat st {};
  ASSERT_EQ(::fstat(static_cast<int>(conn->Fd()), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(conn->Flush().has_value());
}

TEST_F(PipeTest, EmptyBuffersMoveNothingAndAreNotEndOfStream) {
  ASSERT_TRUE(WriteAll(server.get(), "x"));
  IoResult r = conn->Read(std::span<char>());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err) << ErrText(r);
  IoResult w = conn->Write(std::span<const char>());
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err) << ErrText(w);
  // The byte waiting was left alone.
  EXPECT_EQ(ReadExactly(*conn, 1), "x");
}

TEST_F(PipeTest, ReadReturnsWhatHasArrivedAndTheCallerReassembles) {
  ASSERT_TRUE(WriteAll(server.get(), "abc"));
  // A larger buffer does not wait to be filled.
  EXPECT_EQ(ReadSome(*conn, 100), "abc");

  // A message far larger than the socket buffers, written in uneven pieces.
  const std::string big = Pattern(3 << 20);
  std::thread writer([&] {
    std::string_view rest = big;
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      std::size_t n = std::min(piece, rest.size());
      if (!WriteAll(server.get(), rest.substr(0, n))) return;
      rest.remove_prefix(n);
    }
  });
  std::string got = ReadExactly(*conn, big.size());
  writer.join();
  EXPECT_TRUE(got == big) << "the message came back changed";
}

TEST_F(PipeTest, ReadDeadlineInThePastEndsAPendingReadAndLaterOnesUntilReset) {
  std::atomic<pid_t> tid{0};
  auto pending = OnThread(tid, [&] {
    std::array<char, 16> buf;
    return conn->Read(buf);
  });
  WaitBlocked(tid);
  conn->SetReadDeadline(Clock::now() - 1s);
  IoResult r = Get(pending);
  ExpectErr(r, core::Timeout());
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err->Message(), "i/o timeout");

  // Data waiting does not matter: the socket is not read while timed out.
  ASSERT_TRUE(WriteAll(server.get(), "a"));
  for (int i = 0; i < 3; ++i) {
    std::array<char, 16> buf;
    IoResult again = conn->Read(buf);
    ExpectErr(again, core::Timeout());
    EXPECT_EQ(again.n, 0u);
  }
  // The other direction is not affected.
  EXPECT_FALSE(conn->Write(std::string_view("w")).err);
  EXPECT_EQ(ReadN(server.get(), 1), "w");

  // The zero time resets it...
  conn->SetReadDeadline({});
  EXPECT_EQ(ReadSome(*conn), "a");

  // ...and so does a deadline still ahead.
  conn->SetReadDeadline(Clock::now() - 1ms);
  ASSERT_TRUE(WriteAll(server.get(), "b"));
  std::array<char, 16> buf;
  ExpectErr(conn->Read(buf), core::Timeout());
  conn->SetReadDeadline(Clock::now() + 1h);
  EXPECT_EQ(ReadSome(*conn), "b");
}

TEST_F(PipeTest, ReadDeadlineThatPassesEndsAPendingRead) {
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
    auto deadline = Clock::now() + 200ms;
    if (!c.setWhileWaiting) (conn.get()->*c.set)(deadline);
    std::atomic<pid_t> tid{0};
    auto pending = OnThread(tid, [&] {
      std::array<char, 16> buf;
      return conn->Read(buf);
    });
    if (c.setWhileWaiting) {
      WaitBlocked(tid);
      deadline = Clock::now() + 200ms;
      (conn.get()->*c.set)(deadline);
    }
    IoResult r = Get(pending);
    ExpectErr(r, core::Timeout());
    EXPECT_GE(Clock::now(), deadline);
    conn->SetDeadline({});
  }
}

TEST_F(PipeTest, WriteDeadlineEndsAWriteThatCannotGoOut) {
  struct Case {
    const char* what;
    bool pastWhileWaiting;
  };
  for (const Case& c : {Case{"deadline ahead passes", false},
                        Case{"deadline in the past set while the write waits", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    // More than the socket buffers hold while the server does not read.
    const std::string big = Pattern(16 << 20);
    Clock::time_point deadline{};
    if (!c.pastWhileWaiting) {
      deadline = Clock::now() + 200ms;
      conn->SetWriteDeadline(deadline);
    }
    std::atomic<pid_t> tid{0};
    auto pending = OnThread(tid, [&] { return conn->Write(big); });
    if (c.pastWhileWaiting) {
      WaitBlocked(tid);
      deadline = Clock::now();
      conn->SetWriteDeadline(deadline - 1s);
    }
    IoResult w = Get(pending);
    ExpectErr(w, core::Timeout());
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, big.size());

    // Later writes fail at once; reads still work.
    IoResult again = conn->Write(std::string_view("x"));
    ExpectErr(again, core::Timeout());
    EXPECT_EQ(again.n, 0u);
    ASSERT_TRUE(WriteAll(server.get(), "r"));
    EXPECT_EQ(ReadSome(*conn), "r");

    // Reset: the count reported is exactly what the server gets.
    conn->SetWriteDeadline({});
    std::string received;
    std::thread drain([&] { received = ReadToEof(server.get()); });
    IoResult tail = conn->Write(std::string_view("tail"));
    EXPECT_FALSE(tail.err) << ErrText(tail);
    conn->Close();
    drain.join();
    ASSERT_EQ(received.size(), w.n + 4);
    EXPECT_TRUE(received.compare(0, w.n, big, 0, w.n) == 0);
    EXPECT_EQ(received.substr(w.n), "tail");
  }
}

TEST_F(PipeTest, CloseEndsPendingOperationsAndRefusesLaterOnes) {
  struct Case {
    const char* what;
    bool write;
  };
  for (const Case& c : {Case{"pending read", false}, Case{"pending write", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    if (c.write) FillPipe();
    std::atomic<pid_t> tid{0};
    auto pending = OnThread(tid, [&] {
      std::array<char, 4096> buf{};
      return c.write ? conn->Write(buf) : conn->Read(buf);
    });
    WaitBlocked(tid);
    conn->Close();
    IoResult r = Get(pending);
    ExpectErr(r, core::FileClosed());
    EXPECT_EQ(r.err->Message(), "file has already been closed");

    conn->Close();  // a second close does nothing
    std::array<char, 16> buf{};
    ExpectErr(conn->Read(buf), core::FileClosed());
    ExpectErr(conn->Write(buf), core::FileClosed());
    auto flushed = conn->Flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_TRUE(flushed.error().SameAs(core::FileClosed()));
    // The descriptor is gone: the server sees the end.
    ReadToEof(server.get());
    char b;
    EXPECT_EQ(::read(server.get(), &b, 1), 0);
  }
}

TEST_F(PipeTest, PeerGoneIsEndOfStream) {
  struct Case {
    const char* what;
    std::string sent;       // by the server before it closes
    bool clientWroteFirst;  // unread data at the server: a reset, not a clean end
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
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    if (c.clientWroteFirst) {
      ASSERT_FALSE(conn->Write(std::string_view("unread")).err);
    }
    ASSERT_TRUE(WriteAll(server.get(), c.sent));
    std::atomic<pid_t> tid{0};
    if (!c.closeWhileWaiting) server.Reset();
    auto reading = OnThread(tid, [&] {
      std::string got;
      std::array<char, 2> buf;  // small, so that the data takes several reads
      for (;;) {
        IoResult r = conn->Read(buf);
        got.append(buf.data(), r.n);
        if (r.err) return std::pair(got, r);
      }
    });
    if (c.closeWhileWaiting) {
      WaitBlocked(tid);
      server.Reset();
    }
    auto [got, last] = Get(reading);
    EXPECT_EQ(got, c.sent);
    ExpectErr(last, core::Eof());
    std::array<char, 2> buf;
    ExpectErr(conn->Read(buf), core::Eof());  // and it stays so

    // Writing to a peer that is gone is an error (not a signal that ends us).
    IoResult w = conn->Write(std::string_view("late"));
    ASSERT_TRUE(w.err.has_value());
    EXPECT_FALSE(w.err->SameAs(core::Timeout()) || w.err->SameAs(core::FileClosed()))
        << w.err->Message();
  }
}

TEST_F(PipeTest, ConcurrentReadersAndWritersShareOneConnection) {
  constexpr int kWriters = 4, kWrites = 200, kChunk = 100, kReaders = 3;
  constexpr std::size_t kToServer = std::size_t{kWriters} * kWrites * kChunk;
  const std::string fromServer = Pattern(1 << 20);

  // The server counts what each writer sent and sends its own stream.
  std::array<std::size_t, kWriters> perWriter{};
  std::thread serverReader([&] {
    std::string got = ReadN(server.get(), kToServer);
    for (char b : got) {
      if (b >= 'A' && b < 'A' + kWriters) ++perWriter[b - 'A'];
    }
  });
  std::thread serverWriter([&] { WriteAll(server.get(), fromServer); });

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
