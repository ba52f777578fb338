// The few socket calls the test servers make, the same on both systems:
// BSD sockets on Linux, Winsock on Windows.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tavrin::test::sockets {

using Socket = std::intptr_t;
inline constexpr Socket kNone = -1;

// Before the first socket.
void Start();
// A TCP socket, not inherited by child processes.
Socket Tcp(bool nonBlocking);
void Close(Socket s);
// A listener may take a port whose old connections still linger (Linux); on
// Windows the same option would let another socket steal the port, so it is
// left alone there.
void ReuseAddress(Socket s);
// Blocks until one of fds is ready or timeoutMs passes (-1: no limit); the
// count of ready ones, or -1. An interrupted wait counts as 0.
int Poll(pollfd* fds, std::size_t count, int timeoutMs);
Socket Accept(Socket listener);
// Like send(2) and recv(2), never waiting and never raising SIGPIPE; -1 with
// WouldBlock() when the socket is not ready.
std::int64_t Send(Socket s, const char* data, std::size_t n);
std::int64_t Receive(Socket s, char* data, std::size_t n);
bool WouldBlock();
void ShutdownBoth(Socket s);

// A readable-once-woken pair: Wake() makes Reader() readable for good.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  Socket Reader() const { return read_; }
  void Wake();

 private:
  Socket read_ = kNone;
  Socket write_ = kNone;
};

}  // namespace tavrin::test::sockets
