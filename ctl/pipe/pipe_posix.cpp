// The pipe transport on Linux: a Unix stream socket with non-blocking I/O.
//
// One process-wide epoll instance and one worker thread stand in for the
// completion port: the worker only marks a connection readable or writable
// and wakes whoever waits on it. An operation that cannot finish at once
// waits on its connection's condition variable until the worker's mark, its
// direction's deadline, or close; nothing is made per operation.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "pipe/pipe.h"

namespace ctl::winio {

namespace core = tavrin::core;
using namespace std::chrono_literals;

namespace {

constexpr auto kBusyRetry = 10ms;

core::Error systemError(std::string_view op, const std::string& path, int err) {
  return core::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

class PipeConn;

// The completion worker: one epoll instance for every connection of the process.
class Poller {
 public:
  static Poller& Get() {
    // Made once, never destroyed: connections may close while the process ends.
    static Poller* poller = new Poller();
    return *poller;
  }

  core::Result<void> Add(int fd, PipeConn* conn);
  // After it returns the worker no longer touches conn.
  void Remove(int fd, PipeConn* conn);

  // Why no connection can work any more (the poller could not be made, or
  // its wait failed), or nothing.
  std::optional<core::Error> Broken() const {
    if (!broken_.load(std::memory_order_acquire)) return std::nullopt;
    return failure_;
  }

 private:
  Poller() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      breakDown("epoll_create1", errno);
      return;
    }
    std::thread([this] { run(); }).detach();
  }
  void run();
  // Written once, before the flag that publishes it.
  void breakDown(std::string_view call, int err) {
    failure_ = core::NewError(fmt::format("{}: {}", call, std::strerror(err)));
    broken_.store(true, std::memory_order_release);
  }

  int epfd_ = -1;
  std::optional<core::Error> failure_;
  std::atomic<bool> broken_{false};
  // The worker marks connections under this lock, so Remove() is a barrier.
  std::mutex mu_;
  std::unordered_set<PipeConn*> conns_;
};

// Deadline state of one direction.
struct Direction {
  Clock::time_point deadline{};  // zero: none
  bool timedOut = false;
  bool ready = false;  // the worker saw readiness since the last attempt
};

class PipeConn final : public Conn {
 public:
  PipeConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PipeConn() override { Close(); }

  core::Result<void> Register() {
    auto added = Poller::Get().Add(fd_, this);
    registered_ = added.has_value();
    return added;
  }

  void MarkReady(std::uint32_t events) {
    {
      std::lock_guard lock(mu_);
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_.ready = true;
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) write_.ready = true;
    }
    cv_.notify_all();
  }

  IoResult Read(std::span<char> buffer) override {
    return io(
        read_,
        [&](std::size_t done) -> ssize_t {
          (void)done;
          return ::recv(fd_, buffer.data(), buffer.size(), 0);
        },
        buffer.size(), true);
  }

  IoResult Write(std::span<const char> buffer) override {
    return io(
        write_,
        [&](std::size_t done) -> ssize_t {
          return ::send(fd_, buffer.data() + done, buffer.size() - done, MSG_NOSIGNAL);
        },
        buffer.size(), false);
  }

  void Close() override {
    int fd;
    {
      std::unique_lock lock(mu_);
      if (closing_) {
        // Returns only once the first close has closed the descriptor: the
        // caller may then destroy the connection.
        idle_.wait(lock, [this] { return closed_; });
        return;
      }
      closing_ = true;
      cv_.notify_all();
      // Pending operations see `closing_` and leave; wait for them before the
      // descriptor goes, so that none touches a reused number.
      idle_.wait(lock, [this] { return inFlight_ == 0; });
      fd = fd_;
    }
    if (registered_) Poller::Get().Remove(fd, this);
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    idle_.notify_all();
  }

  PipeAddress LocalAddr() const override { return {path_}; }
  PipeAddress RemoteAddr() const override { return {path_}; }

  void SetDeadline(Clock::time_point t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(Clock::time_point t) override { setDeadline(read_, t); }
  void SetWriteDeadline(Clock::time_point t) override { setDeadline(write_, t); }

  core::Result<void> Flush() override {
    // A socket has no buffers of its own to push out: written bytes are
    // already the peer's to read.
    std::lock_guard lock(mu_);
    if (closing_) return core::Fail(core::FileClosed());
    return {};
  }

  std::intptr_t Fd() const override { return fd_; }

 private:
  void setDeadline(Direction& dir, Clock::time_point t) {
    {
      std::lock_guard lock(mu_);
      dir.deadline = t;
      dir.timedOut = t != Clock::time_point{} && t <= Clock::now();
    }
    // Waiting operations re-read their deadline.
    cv_.notify_all();
  }

  // Runs one read or write: attempt, and while the socket would block, wait
  // for the worker's mark, the deadline or close. `attempt(done)` moves bytes
  // from offset `done`; a write goes on until all `size` bytes are out.
  template <class Attempt>
  IoResult io(Direction& dir, Attempt attempt, std::size_t size, bool isRead) {
    std::unique_lock lock(mu_);
    if (closing_) return {0, core::FileClosed()};
    if (expired(dir)) return {0, core::Timeout()};
    ++inFlight_;
    IoResult result;
    for (;;) {
      dir.ready = false;
      lock.unlock();
      ssize_t n = attempt(result.n);
      int err = errno;
      lock.lock();
      if (n > 0) {
        result.n += static_cast<std::size_t>(n);
        if (isRead || result.n == size) break;
        continue;
      }
      if (n == 0) {
        // A zero-length read of a non-empty buffer is the peer's end.
        if (isRead && size > 0) result.err = core::Eof();
        if (!isRead && size > 0) continue;
        break;
      }
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        // The peer went away: what a broken pipe is on Windows.
        if (isRead && err == ECONNRESET) {
          result.err = core::Eof();
        } else {
          result.err = systemError(isRead ? "read" : "write", path_, err);
        }
        break;
      }
      // Would block: wait for readiness, the deadline, or close.
      for (;;) {
        if (closing_) {
          result.err = core::FileClosed();
          break;
        }
        if (expired(dir)) {
          result.err = core::Timeout();
          break;
        }
        if (dir.ready) break;
        // No worker is left to mark readiness: waiting would be for ever.
        if (auto broken = Poller::Get().Broken()) {
          result.err = *broken;
          break;
        }
        if (dir.deadline == Clock::time_point{}) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, dir.deadline);
        }
      }
      if (result.err) break;
    }
    if (--inFlight_ == 0 && closing_) idle_.notify_all();
    return result;
  }

  // True once the direction's deadline has passed; stays so until reset.
  bool expired(Direction& dir) {
    if (!dir.timedOut && dir.deadline != Clock::time_point{} && Clock::now() >= dir.deadline) {
      dir.timedOut = true;
    }
    return dir.timedOut;
  }

  const int fd_;
  std::string path_;
  bool registered_ = false;
  std::mutex mu_;
  std::condition_variable cv_;    // readiness, deadlines, close
  std::condition_variable idle_;  // the last operation has left; closed
  Direction read_, write_;
  int inFlight_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

core::Result<void> Poller::Add(int fd, PipeConn* conn) {
  if (auto broken = Broken()) return core::Fail(*broken);
  {
    std::lock_guard lock(mu_);
    conns_.insert(conn);
  }
  epoll_event ev{};
  // Edge-triggered: an operation clears its mark before each attempt, so an
  // edge that comes after the attempt is never missed.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = conn;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    return core::Fail(core::NewError(fmt::format("epoll_ctl: {}", std::strerror(err))));
  }
  return {};
}

void Poller::Remove(int fd, PipeConn* conn) {
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void Poller::run() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing will be marked again: every connection's waiting operation
      // wakes, sees why, and fails; no new one is taken.
      breakDown("epoll_wait", errno);
      std::lock_guard lock(mu_);
      for (PipeConn* conn : conns_) conn->MarkReady(EPOLLERR);
      return;
    }
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      // An event fetched just before its connection was removed is stale.
      auto* conn = static_cast<PipeConn*>(events[i].data.ptr);
      if (conns_.contains(conn)) conn->MarkReady(events[i].events);
    }
  }
}

// Only a server run by root or by this user may hear what we send it.
core::Result<void> checkPeer(int fd, const std::string& path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return core::Fail(systemError("open", path, errno));
  }
  if (cred.uid != 0 && cred.uid != geteuid()) {
    return core::Fail(core::NewError(
        fmt::format("open {}: pipe server runs as user {}, neither root nor the current user", path,
                    cred.uid)));
  }
  return {};
}

// One connect attempt: a connected socket, EAGAIN (all instances busy), or the
// open error.
core::Result<int> tryConnect(const std::string& path, bool& busy) {
  busy = false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return core::Fail(systemError("open", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(systemError("open", path, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int err = errno;
  ::close(fd);
  if (err == EAGAIN) {
    busy = true;
    return core::Fail(core::Timeout());
  }
  return core::Fail(systemError("open", path, err));
}

}  // namespace

core::Result<std::unique_ptr<Conn>> DialPipeAccess(const core::Context& ctx,
                                                   const std::string& path, std::uint32_t access) {
  // A socket is always open both ways; the access asked for changes nothing here.
  (void)access;
  int fd = -1;
  for (;;) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    bool busy = false;
    auto attempt = tryConnect(path, busy);
    if (attempt) {
      fd = *attempt;
      break;
    }
    if (!busy) return core::Fail(attempt.error());
    // Not cut short by ctx, as on Windows: a dial may run one retry past its end.
    std::this_thread::sleep_for(kBusyRetry);
  }
  if (auto peer = checkPeer(fd, path); !peer) {
    ::close(fd);
    return core::Fail(peer.error());
  }
  auto conn = std::make_unique<PipeConn>(fd, path);
  if (auto registered = conn->Register(); !registered) return core::Fail(registered.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace ctl::winio
