#include "ctl/agent_end.h"

#include <utility>

namespace ctl::test {

AgentEnd::AgentEnd() = default;
AgentEnd::AgentEnd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentEnd::AgentEnd(AgentEnd&&) noexcept = default;
AgentEnd& AgentEnd::operator=(AgentEnd&&) noexcept = default;
AgentEnd::~AgentEnd() = default;

std::optional<std::string> AgentEnd::ReadLine() {
  if (!impl_) return std::nullopt;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (impl_->ReadSome(buf_) != Impl::Got::DATA) return std::nullopt;
  }
}

bool AgentEnd::SeesEnd() {
  if (!impl_) return false;
  buf_.clear();
  for (;;) {
    switch (impl_->ReadSome(buf_)) {
      case Impl::Got::DATA:
        buf_.clear();
        continue;
      case Impl::Got::END:
        return true;
      case Impl::Got::NOTHING:
        return false;
    }
  }
}

bool AgentEnd::Write(std::string_view text) {
  return impl_ && impl_->WriteAll(text);
}

bool AgentEnd::WaitConsumed() {
  return impl_ && impl_->WaitConsumed();
}

std::string AgentEnd::ReadN(std::size_t n) {
  while (impl_ && buf_.size() < n) {
    if (impl_->ReadSome(buf_) != Impl::Got::DATA) break;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, out.size());
  return out;
}

std::string AgentEnd::ReadToEnd() {
  return ReadN(std::string::npos);
}

void AgentEnd::Close() {
  impl_.reset();
  buf_.clear();
}

}  // namespace ctl::test
