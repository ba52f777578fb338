// The transport on Linux only: whom it agrees to talk to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ctl/socket_support.h"
#include "pipe/pipe.h"

namespace ctl::winio {
namespace {

using namespace ctl::test;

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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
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

// Two closes at once: the second returns only once the first has closed the
// descriptor (the first waits for a pending read to leave), so that either
// caller may destroy the connection when its close returns.
TEST(SocketPipe, NoCloseReturnsBeforeTheDescriptorIsClosed) {
  TempDir dir;
  const std::string path = dir.Path("pipe");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto dialled = DialPipe(path);
    ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
    std::unique_ptr<Conn> conn = std::move(*dialled);
    UniqueFd server = Accept(listener.get());
    ASSERT_GE(server.get(), 0);
    const int fd = static_cast<int>(conn->Fd());

    std::atomic<bool> reading{false};
    std::thread reader([&] {
      reading = true;
      std::array<char, 16> buf{};
      (void)conn->Read(buf);
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::atomic<int> ready{0};
    bool closedWhenReturned[2] = {false, false};
    auto close = [&](int i) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      conn->Close();
      closedWhenReturned[i] = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    };
    std::thread first(close, 0), second(close, 1);
    first.join();
    second.join();
    reader.join();
    EXPECT_TRUE(closedWhenReturned[0]);
    EXPECT_TRUE(closedWhenReturned[1]);
  }
}

}  // namespace
}  // namespace ctl::winio
