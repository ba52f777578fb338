#include <mutex>
#include <stdexcept>

#include "support/sockets.h"

namespace tavrin::test::sockets {

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Socket Tcp(bool nonBlocking) {
  Start();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNone;
  u_long on = nonBlocking ? 1 : 0;
  ioctlsocket(s, FIONBIO, &on);
  return static_cast<Socket>(s);
}

void Close(Socket s) {
  if (s != kNone) closesocket(static_cast<SOCKET>(s));
}

void ReuseAddress(Socket) {}

int Poll(pollfd* fds, std::size_t count, int timeoutMs) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}

Socket Accept(Socket listener) {
  // The accepted socket keeps the listener's non-blocking mode: sends and
  // receives never wait, as MSG_DONTWAIT gives on Linux.
  SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNone : static_cast<Socket>(s);
}

std::int64_t Send(Socket s, const char* data, std::size_t n) {
  return send(static_cast<SOCKET>(s), data, static_cast<int>(n), 0);
}

std::int64_t Receive(Socket s, char* data, std::size_t n) {
  return recv(static_cast<SOCKET>(s), data, static_cast<int>(n), 0);
}

bool WouldBlock() {
  const int err = WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINTR;
}

void ShutdownBoth(Socket s) {
  shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

// WSAPoll waits on sockets only: a UDP socket on loopback that sends itself
// a datagram, which it never reads, stays readable.
Waker::Waker() {
  Start();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(self);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    throw std::runtime_error("cannot make a waker socket");
  }
  read_ = write_ = static_cast<Socket>(s);
}

Waker::~Waker() {
  Close(read_);
}

void Waker::Wake() {
  const char byte = 0;
  send(static_cast<SOCKET>(write_), &byte, 1, 0);
}

}  // namespace tavrin::test::sockets
