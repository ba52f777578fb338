#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/sockets.h"

namespace tavrin::test::sockets {

void Start() {}

Socket Tcp(bool nonBlocking) {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

void Close(Socket s) {
  if (s != kNone) close(static_cast<int>(s));
}

void ReuseAddress(Socket s) {
  int one = 1;
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int Poll(pollfd* fds, std::size_t count, int timeoutMs) {
  const int n = poll(fds, count, timeoutMs);
  return n < 0 && errno == EINTR ? 0 : n;
}

Socket Accept(Socket listener) {
  // Accepted sockets do not inherit O_NONBLOCK.
  return accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
}

std::int64_t Send(Socket s, const char* data, std::size_t n) {
  return send(static_cast<int>(s), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::int64_t Receive(Socket s, char* data, std::size_t n) {
  return recv(static_cast<int>(s), data, n, MSG_DONTWAIT);
}

bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void ShutdownBoth(Socket s) {
  shutdown(static_cast<int>(s), SHUT_RDWR);
}

Waker::Waker() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_ = fds[0];
  write_ = fds[1];
}

Waker::~Waker() {
  Close(read_);
  Close(write_);
}

void Waker::Wake() {
  const char byte = 0;
  while (write(static_cast<int>(write_), &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace tavrin::test::sockets
