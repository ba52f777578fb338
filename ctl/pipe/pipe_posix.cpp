// The pipe transport on Linux: a Unix stream socket with non-blocking I/O.
//
// An operation that cannot finish at once waits on the socket itself, in
// poll(), beside its thread's wake-up (an eventfd that a close or a new
// deadline sets), until the socket is ready, the deadline passes, or the
// connection closes. The kernel wakes the waiting thread straight from the
// peer's write: no worker thread stands between, so a reply costs one
// hand-over, not three. Nothing is made per operation: each thread
// keeps its one wake-up while it lives.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "pipe/pipe.h"

namespace ctl::winio {

namespace core = tavrin::core;
using namespace std::chrono_literals;

namespace {

constexpr auto kBusyRetry = 10ms;

core::Error systemError(std::string_view op, const std::string& path, int err) {
  return core::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Deadline state of one direction, and the wake-ups of the operations that
// wait in it.
struct Direction {
  Clock::time_point deadline{};  // zero: none
  bool timedOut = false;
  std::vector<int> waiting;  // their threads' wake-ups
};

// This thread's wake-up, made at its first wait and closed when it ends;
// -1 when the system refused one.
int threadWake() {
  struct Wake {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Wake wake;
  return wake.fd;
}

class PipeConn final : public Conn {
 public:
  PipeConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PipeConn() override { Close(); }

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
      wake(read_);
      wake(write_);
      // Pending operations see `closing_` and leave; wait for them before the
      // descriptor goes, so that none touches a reused number.
      idle_.wait(lock, [this] { return inFlight_ == 0; });
      fd = fd_;
    }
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
    std::lock_guard lock(mu_);
    dir.deadline = t;
    dir.timedOut = t != Clock::time_point{} && t <= Clock::now();
    // A waiting operation reads its deadline again.
    wake(dir);
  }

  // Under mu_: every operation waiting in dir looks again.
  static void wake(Direction& dir) {
    const std::uint64_t one = 1;
    for (int fd : dir.waiting) (void)!::write(fd, &one, sizeof one);
  }

  // Runs one read or write: attempt, and while the socket would block, wait
  // for it, the deadline or close. `attempt(done)` moves bytes from offset
  // `done`; a write goes on until all `size` bytes are out.
  template <class Attempt>
  IoResult io(Direction& dir, Attempt attempt, std::size_t size, bool isRead) {
    std::unique_lock lock(mu_);
    if (closing_) return {0, core::FileClosed()};
    if (expired(dir)) return {0, core::Timeout()};
    ++inFlight_;
    IoResult result;
    for (;;) {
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
      // Would block: wait for the socket, the deadline, or close.
      if (closing_) {
        result.err = core::FileClosed();
        break;
      }
      if (expired(dir)) {
        result.err = core::Timeout();
        break;
      }
      int timeout = -1;
      if (dir.deadline != Clock::time_point{}) {
        // Whole milliseconds, rounded up: the deadline is checked again after.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(dir.deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      }
      const int mine = threadWake();
      if (mine < 0) {
        result.err = systemError("eventfd", path_, errno);
        break;
      }
      // Registered before the lock goes: a close or a new deadline from now
      // on reaches this wait.
      dir.waiting.push_back(mine);
      lock.unlock();
      pollfd fds[2] = {{fd_, static_cast<short>(isRead ? POLLIN : POLLOUT), 0}, {mine, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      int pollErr = errno;
      lock.lock();
      std::erase(dir.waiting, mine);
      // Whatever was set for this wait: no one sets it once it is off the list.
      std::uint64_t count;
      (void)!::read(mine, &count, sizeof count);
      if (ready < 0 && pollErr != EINTR) {
        result.err = systemError("poll", path_, pollErr);
        break;
      }
      // Tried again: readiness, a wake-up or the time, the loop sorts out which.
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
  std::mutex mu_;
  std::condition_variable idle_;  // the last operation has left; closed
  Direction read_, write_;
  int inFlight_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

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
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace ctl::winio
