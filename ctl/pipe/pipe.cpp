// What both platforms' transports share: the dial's time limit and the errors.
#include "pipe/pipe.h"

namespace ctl::winio {

namespace core = tavrin::core;

namespace {
constexpr std::chrono::seconds kDefaultDialTimeout{2};
}  // namespace

const core::Error& WriteClosed() {
  static const core::Error err = core::NewSentinel("pipe has been closed for write");
  return err;
}

core::Result<std::unique_ptr<Conn>> DialPipe(const std::string& path,
                                             std::optional<std::chrono::nanoseconds> timeout) {
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), timeout.value_or(kDefaultDialTimeout));
  auto conn = DialPipeContext(ctx, path);
  cancel();
  if (!conn && core::Is(conn.error(), core::DeadlineExceeded())) return core::Fail(core::Timeout());
  return conn;
}

core::Result<std::unique_ptr<Conn>> DialPipeContext(const core::Context& ctx,
                                                    const std::string& path) {
  return DialPipeAccess(ctx, path, kGenericReadWrite);
}

}  // namespace ctl::winio
