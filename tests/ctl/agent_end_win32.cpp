// The agent's end on Windows: a named-pipe server, of byte or message type.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "ctl/agent_end.h"
#include "ctl/pipe_server_win32.h"

namespace ctl::test {

std::vector<std::string> AgentKinds() {
  return {"byte", "message"};
}

PipeDir::PipeDir() {
  static std::atomic<int> next{0};
  base_ = R"(\\.\pipe\tavrin-test-)" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(next++);
}

PipeDir::~PipeDir() = default;

std::string PipeDir::Path(std::string_view name) const {
  return base_ + "-" + std::string(name);
}

namespace {

class PipeEnd final : public AgentEnd::Impl {
 public:
  explicit PipeEnd(PipeInstance pipe) : pipe_(std::move(pipe)) {}

  Got ReadSome(std::string& out) override {
    Received r = pipe_.Read();
    out += r.data;
    if (r.err == 0 || r.err == ERROR_MORE_DATA) return Got::DATA;
    return r.AtEnd() ? Got::END : Got::NOTHING;
  }

  // Writes go out one at a time: a second writer must not cut into a message.
  bool WriteAll(std::string_view data) override {
    std::lock_guard lock(writeMu_);
    return pipe_.Write(data);
  }

  bool WaitConsumed() override { return pipe_.Flush(); }

 private:
  PipeInstance pipe_;
  std::mutex writeMu_;
};

}  // namespace

struct AgentListener::Impl {
  std::string path;
  PipeOptions options;
  // The instance the next client will open: there is always one, as with a
  // server that keeps listening.
  PipeInstance waiting;
};

AgentListener::AgentListener(const std::string& path, const std::string& kind) {
  if (kind != "byte" && kind != "message") {
    throw std::invalid_argument("no agent of kind " + kind + " here");
  }
  PipeOptions options{.message = kind == "message"};
  impl_.reset(new Impl{path, options, PipeInstance(path, options)});
}

AgentListener::~AgentListener() = default;

AgentEnd PipeAgentEnd(PipeInstance pipe) {
  return AgentEnd(std::make_unique<PipeEnd>(std::move(pipe)));
}

AgentEnd AgentListener::Accept() {
  if (!impl_->waiting.Accept()) return AgentEnd();
  PipeInstance next(impl_->path, impl_->options);
  std::swap(next, impl_->waiting);
  return PipeAgentEnd(std::move(next));
}

}  // namespace ctl::test
