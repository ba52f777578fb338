// The transport tests' platform pieces on Linux: Unix stream sockets.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ctl/pipe_platform.h"
#include "ctl/socket_support.h"

namespace ctl::test {

using namespace std::chrono_literals;

namespace {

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

// A raw connect, as a client that only takes up room in the backlog. -1 with
// errno set when it fails.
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

std::string OpenError(const std::string& path, int err) {
  return "open " + path + ": " + std::strerror(err);
}

}  // namespace

struct OpenFailures::Fixture {
  UniqueFd bound;  // bound, never listening
};

OpenFailures::OpenFailures(const PipeDir& dir) : fixture_(std::make_unique<Fixture>()) {
  const std::string unlistened = dir.Path("bound");
  fixture_->bound = Bind(unlistened, std::nullopt);
  // Its listener closed: the file stays, nobody behind it.
  const std::string stale = dir.Path("stale");
  Bind(stale, 16).Reset();
  const std::string regular = dir.Path("file");
  std::ofstream(regular) << "x";
  cases = {
      {"no socket file", dir.Path("absent"), OpenError(dir.Path("absent"), ENOENT)},
      {"no folder", dir.Path("absent/pipe"), OpenError(dir.Path("absent/pipe"), ENOENT)},
      {"socket nobody listens on", unlistened, OpenError(unlistened, ECONNREFUSED)},
      {"socket whose listener has gone", stale, OpenError(stale, ECONNREFUSED)},
      {"not a socket", regular, OpenError(regular, ECONNREFUSED)},
  };
}

OpenFailures::~OpenFailures() = default;

// A listener with no backlog and one client queued: connect() then fails with
// EAGAIN, which is what "all instances busy" is here.
struct BusyPipe::Impl {
  UniqueFd listener;
  UniqueFd queued;
};

BusyPipe::BusyPipe(std::string path) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  impl_->listener = Bind(path_, 0);
  impl_->queued = UniqueFd(RawConnect(path_));
  if (impl_->queued.get() < 0) {
    throw std::runtime_error("cannot queue a client at " + path_ + ": " + std::strerror(errno));
  }
}

BusyPipe::~BusyPipe() = default;

bool BusyPipe::Busy() {
  int fd = RawConnect(path_);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EAGAIN;
}

AgentEnd BusyPipe::Free() {
  // Taking the queued client off the backlog lets the next one in.
  UniqueFd first = Accept(impl_->listener.get());
  if (first.get() < 0) return AgentEnd();
  return SocketAgentEnd(Accept(impl_->listener.get()));
}

void Pending::Mark() {
  thread_ = ::gettid();
}

// The operation is pending once its thread sleeps in the kernel.
void Pending::Wait() const {
  auto until = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < until) {
    if (std::int64_t t = thread_.load(); t != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

std::size_t Unread(const winio::Conn& conn) {
  int n = -1;
  EXPECT_EQ(::ioctl(static_cast<int>(conn.Fd()), FIONREAD, &n), 0) << std::strerror(errno);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void ExpectOpenHandle(const winio::Conn& conn) {
  struct stat st {};
  ASSERT_EQ(::fstat(static_cast<int>(conn.Fd()), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

const bool kWritesMoveInPart = true;
// The number stays the connection's, and may soon be another file's.
const bool kHandleClearedOnClose = false;

}  // namespace ctl::test
