// The agent's end on Linux: a listening Unix stream socket.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ctl/agent_end.h"
#include "ctl/socket_support.h"

namespace ctl::test {

using namespace std::chrono_literals;

std::vector<std::string> AgentKinds() {
  return {"socket"};
}

PipeDir::PipeDir() {
  // /tmp rather than $TMPDIR: a socket path must fit in sun_path.
  std::string tmpl = "/tmp/tavrin-ctl-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
}

PipeDir::~PipeDir() {
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

std::string PipeDir::Path(std::string_view name) const {
  return base_ + "/" + std::string(name);
}

namespace {

class SocketEnd final : public AgentEnd::Impl {
 public:
  explicit SocketEnd(UniqueFd fd) : fd_(std::move(fd)) {}

  Got ReadSome(std::string& out) override {
    std::array<char, 4096> chunk;
    if (!PollFor(fd_.get(), POLLIN)) return Got::NOTHING;
    ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
    // A client that closed with our bytes unread resets the connection.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return Got::END;
    if (n < 0) return Got::NOTHING;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    return Got::DATA;
  }

  bool WriteAll(std::string_view data) override { return test::WriteAll(fd_.get(), data); }

  bool WaitConsumed() override {
    auto until = std::chrono::steady_clock::now() + kGenerous;
    for (;;) {
      int queued = -1;
      if (::ioctl(fd_.get(), SIOCOUTQ, &queued) == 0 && queued == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

struct AgentListener::Impl {
  std::string path;
  UniqueFd fd;
};

AgentListener::AgentListener(const std::string& path, const std::string& kind)
    : impl_(std::make_unique<Impl>()) {
  if (kind != "socket") throw std::invalid_argument("no agent of kind " + kind + " here");
  impl_->path = path;
  impl_->fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::invalid_argument("path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (impl_->fd.get() < 0 ||
      ::bind(impl_->fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->fd.get(), 16) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
}

AgentListener::~AgentListener() {
  // The socket file may lie outside a PipeDir (a runtime folder, say).
  ::unlink(impl_->path.c_str());
}

AgentEnd SocketAgentEnd(UniqueFd fd) {
  if (fd.get() < 0) return AgentEnd();
  return AgentEnd(std::make_unique<SocketEnd>(std::move(fd)));
}

AgentEnd AgentListener::Accept() {
  return SocketAgentEnd(test::Accept(impl_->fd.get()));
}

}  // namespace ctl::test
