// devagent's transport on Linux: a Unix stream socket that only this user may
// open. Each blocking call polls its socket together with an eventfd that
// Close() or Stop() raises.
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "transport.h"

namespace devagent {

namespace core = tavrin::core;

const bool kHasMessagePipes = false;

namespace {

// An eventfd that, once raised, stays readable.
class Flag {
 public:
  Flag() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Flag() {
    if (fd_ >= 0) ::close(fd_);
  }
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Raise() {
    std::uint64_t one = 1;
    // Only a full counter refuses, and it is raised already then.
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Waits until fd is ready for events or the flag is raised; false for the flag.
bool waitFor(int fd, short events, const Flag& flag) {
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, events, 0}, {flag.Fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

class SocketConnection final : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }

  std::optional<std::string> Read() override {
    std::array<char, 4096> buf;
    for (;;) {
      if (!waitFor(fd_, POLLIN, closed_)) return std::nullopt;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // 0: the client closed; an error: it reset the connection.
      return std::nullopt;
    }
  }

  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!waitFor(fd_, POLLOUT, closed_)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void Close() override { closed_.Raise(); }

 private:
  const int fd_;
  Flag closed_;
};

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SocketListener() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::unique_ptr<Connection> Accept() override {
    for (;;) {
      if (!waitFor(fd_, POLLIN, stopped_)) return nullptr;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return std::make_unique<SocketConnection>(fd);
      // Out of descriptors, say: wait a little rather than spin.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  void Stop() override { stopped_.Raise(); }

  bool Ok() const { return stopped_.Ok(); }

 private:
  const int fd_;
  const std::string path_;
  Flag stopped_;
};

}  // namespace

core::Result<std::unique_ptr<Listener>> Listen(const std::string& path, bool message) {
  if (message) return core::Fail("a Unix socket has no messages");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return core::Fail(fmt::format("path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::unlink(path.c_str());      // a socket left by an earlier run
  mode_t old = ::umask(0077);  // only this user may connect
  int bound = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (fd < 0 || bound != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return core::Fail(fmt::format("listen {}: {}", path, std::strerror(err)));
  }
  auto listener = std::make_unique<SocketListener>(fd, path);
  if (!listener->Ok()) return core::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<Listener>(std::move(listener));
}

void OnStopRequest(std::function<void()> stop) {
  // Blocked here, before any other thread exists, so that every later thread
  // leaves them to the one below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop();
  }).detach();
}

}  // namespace devagent
