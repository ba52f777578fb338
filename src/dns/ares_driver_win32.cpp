#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "core/win32_text.h"
#include "dns/ares_driver.h"

// c-ares' scatter-gather record on Windows, which its public header only
// names: the layout its sources define.
struct iovec {
  void* iov_base;
  size_t iov_len;
};

namespace tavrin::dns {

namespace {

bool isStream(ares_socket_t s) {
  int type = 0;
  int len = sizeof(type);
  return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 &&
         type == SOCK_STREAM;
}

// WSAIoctl's code that stops a UDP socket from failing its next receive with
// WSAECONNRESET after an ICMP "port unreachable" for an earlier datagram
// (mswsock.h's SIO_UDP_CONNRESET).
constexpr DWORD kUdpConnReset = IOC_IN | IOC_VENDOR | 12;

ares_socket_t openSocket(int domain, int type, int protocol, void*) {
  SOCKET s = WSASocketW(domain, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ARES_SOCKET_BAD;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return ARES_SOCKET_BAD;
  }
  // One socket sends to both servers: without this, one that is unreachable
  // would fail the receive that waits for the other's answer. Should the
  // system refuse, the socket still serves as before.
  if (type == SOCK_DGRAM) {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, kUdpConnReset, &report, sizeof(report), nullptr, 0, &returned, nullptr, nullptr);
  }
  return s;
}

int closeSocket(ares_socket_t s, void*) {
  return closesocket(s);
}

// UDP sockets stay unconnected so that answers from either server arrive;
// a TCP exchange (after truncation) connects to a random pick.
int connectSocket(ares_socket_t s, const sockaddr*, ares_socklen_t, void* data) {
  if (!isStream(s)) return 0;
  const sockaddr_in& to = static_cast<Exchange*>(data)->Pick();
  return connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

ares_ssize_t receive(ares_socket_t s, void* buf, size_t len, int flags, sockaddr* from,
                     ares_socklen_t* fromLen, void* data) {
  const int size = static_cast<int>(len);
  if (from == nullptr) return recv(s, static_cast<char*>(buf), size, flags);
  auto* exchange = static_cast<Exchange*>(data);
  for (;;) {
    sockaddr_storage source{};
    int sourceLen = sizeof(source);
    const int n = recvfrom(s, static_cast<char*>(buf), size, flags,
                           reinterpret_cast<sockaddr*>(&source), &sourceLen);
    if (n < 0) return n;
    if (source.ss_family != AF_INET ||
        !exchange->Known(*reinterpret_cast<const sockaddr_in*>(&source)))
      continue;  // not from our servers: dropped
    const sockaddr_in& nominal = exchange->servers[0];
    if (*fromLen < static_cast<ares_socklen_t>(sizeof(nominal))) {
      WSASetLastError(WSAEINVAL);
      return -1;
    }
    std::memcpy(from, &nominal, sizeof(nominal));
    *fromLen = sizeof(nominal);
    return n;
  }
}

ares_ssize_t sendVector(ares_socket_t s, const iovec* iov, int count, void* data) {
  std::vector<WSABUF> buffers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    buffers[i].buf = static_cast<char*>(iov[i].iov_base);
    buffers[i].len = static_cast<ULONG>(iov[i].iov_len);
  }
  DWORD sent = 0;
  int rc = 0;
  if (isStream(s)) {
    rc = WSASend(s, buffers.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr);
  } else {
    const sockaddr_in& to = static_cast<Exchange*>(data)->Pick();
    rc = WSASendTo(s, buffers.data(), static_cast<DWORD>(count), &sent, 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to), nullptr, nullptr);
  }
  return rc == 0 ? static_cast<ares_ssize_t>(sent) : -1;
}

const ares_socket_functions kSocketFunctions{openSocket, closeSocket, connectSocket, receive,
                                             sendVector};

}  // namespace

namespace detail {

void StartSockets() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

core::Result<bool> WaitAndProcess(ares_channel channel, std::span<const Interrupt> interrupts,
                                  int waitMs) {
  std::vector<WSAPOLLFD> fds;
  for (const Interrupt& i : interrupts) fds.push_back({static_cast<SOCKET>(i.handle), i.events, 0});
  const std::size_t first = fds.size();
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLRDNORM;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLWRNORM;
    if (events != 0) fds.push_back({socks[i], events, 0});
  }
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), waitMs) == SOCKET_ERROR)
    return core::Fail(core::WinReason(static_cast<unsigned long>(WSAGetLastError())));
  for (std::size_t i = 0; i < first; ++i) {
    if (fds[i].revents != 0) return true;
  }
  bool any = false;
  for (std::size_t i = first; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    any = true;
    const bool readable = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    const bool writable = (fds[i].revents & POLLWRNORM) != 0;
    ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                    writable ? fds[i].fd : ARES_SOCKET_BAD);
  }
  if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  return false;
}

}  // namespace detail

const ares_socket_functions& ExchangeSocketFunctions() {
  return kSocketFunctions;
}

// A UDP socket on loopback that sends itself a datagram: WSAPoll waits on
// sockets only, and this one turns readable like the others.
Waker::Waker() {
  Init();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(self);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0) {
    error_ = core::WinReason(static_cast<unsigned long>(WSAGetLastError()));
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  handle_ = static_cast<std::intptr_t>(s);
}

Waker::~Waker() {
  if (handle_ != -1) closesocket(static_cast<SOCKET>(handle_));
}

void Waker::Wake() {
  const char one = 1;
  send(static_cast<SOCKET>(handle_), &one, 1, 0);
}

Interrupt Waker::AsInterrupt() const {
  return {handle_, POLLRDNORM};
}

}  // namespace tavrin::dns
