/*
 * Gives c-ares its socket calls on POSIX and runs single rounds of waiting for it. The callbacks
 * get an Exchange as their data, which picks the server a UDP datagram or TCP connection goes to
 * and says whether a sender is known. WaitAndProcess polls the caller's interrupts together with
 * c-ares' sockets, and an interrupt ends the round before c-ares is served. Waker provides such an
 * interrupt through an eventfd.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/sys_error.h"
#include "dns/ares_driver.h"

namespace tavrin::dns {

namespace {

bool isStream(ares_socket_t fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

ares_socket_t openSocket(int domain, int type, int protocol, void*) {
  // Both flags are set as the socket is made, so a fork and exec in another thread cannot inherit
  // it in between.
  return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int closeSocket(ares_socket_t fd, void*) {
  return close(fd);
}

// UDP sockets stay unconnected so that answers from either server arrive;
// a TCP exchange (after truncation) connects to a random pick.
int connectSocket(ares_socket_t fd, const sockaddr*, ares_socklen_t, void* data) {
  // Reports success without setting a peer, so sendVector has to name the destination of each
  // datagram itself.
  if (!isStream(fd)) return 0;
  const sockaddr_in& to = static_cast<Exchange*>(data)->Pick();
  return connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                     ares_socklen_t* fromLen, void* data) {
  if (from == nullptr) return recv(fd, buf, len, flags);
  auto* exchange = static_cast<Exchange*>(data);
  for (;;) {
    sockaddr_storage source{};
    socklen_t sourceLen = sizeof(source);
    ssize_t n = recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&source), &sourceLen);
    // The socket does not block, so the loop ends here with EAGAIN once the queued datagrams are
    // used up.
    if (n < 0) return n;
    if (source.ss_family != AF_INET ||
        !exchange->Known(*reinterpret_cast<const sockaddr_in*>(&source)))
      continue;  // not from our servers: dropped
    // c-ares may compare the sender with the server it asked, so servers[0] stands for whichever
    // known server replied.
    const sockaddr_in& nominal = exchange->servers[0];
    if (*fromLen < static_cast<ares_socklen_t>(sizeof(nominal))) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(from, &nominal, sizeof(nominal));
    *fromLen = sizeof(nominal);
    return n;
  }
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int count, void* data) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  sockaddr_in to{};
  if (!isStream(fd)) {
    to = static_cast<Exchange*>(data)->Pick();
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
  }
  // MSG_NOSIGNAL turns a broken TCP connection into EPIPE instead of a SIGPIPE.
  return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

const ares_socket_functions kSocketFunctions{openSocket, closeSocket, connectSocket, receive,
                                             sendVector};

}  // namespace

namespace detail {

void StartSockets() {}

core::Result<bool> WaitAndProcess(ares_channel channel, std::span<const Interrupt> interrupts,
                                  int waitMs) {
  std::vector<pollfd> fds;
  for (const Interrupt& i : interrupts) fds.push_back({static_cast<int>(i.handle), i.events, 0});
  // Splits the vector: with one interrupt and two c-ares sockets, first is 1 and the sockets sit
  // at 1 and 2.
  const std::size_t first = fds.size();
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events != 0) fds.push_back({socks[i], events, 0});
  }
  if (poll(fds.data(), fds.size(), waitMs) < 0) {
    // A signal: as if nothing were ready, c-ares' time-outs looked at.
    if (errno != EINTR) return core::Fail(core::SysReason(errno));
    for (pollfd& p : fds) p.revents = 0;
  }
  // Ready c-ares sockets can wait: poll reports them again in the next round.
  for (std::size_t i = 0; i < first; ++i) {
    if (fds[i].revents != 0) return true;
  }
  bool any = false;
  for (std::size_t i = first; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    any = true;
    // Errors and hang-ups count as readable, so that c-ares' next read meets them.
    const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool writable = (fds[i].revents & POLLOUT) != 0;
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

// An eventfd: readable once written.
Waker::Waker() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    error_ = core::SysReason(errno);
    return;
  }
  handle_ = fd;
}

Waker::~Waker() {
  if (handle_ != -1) close(static_cast<int>(handle_));
}

void Waker::Wake() {
  std::uint64_t one = 1;
  // A full counter makes the write fail, but the eventfd is readable then anyway, so the result is
  // not needed.
  [[maybe_unused]] ssize_t n = write(static_cast<int>(handle_), &one, sizeof(one));
}

Interrupt Waker::AsInterrupt() const {
  return {handle_, POLLIN};
}

}  // namespace tavrin::dns
