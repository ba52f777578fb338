// Routes the desktop framework's own log records into the program's logger, so
// they share its file, its level filter and its telemetry forwarding. Groups
// become key prefixes: the attribute path inside the groups asset and request
// is the field asset.request.path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "loomview/loomview.h"

namespace tavrin::client {

class SLogHandler final : public loomview::Handler {
 public:
  // No entry: records go to logger's module logger "loomview".
  explicit SLogHandler(log::Logger& logger) : logger(logger) {}
  SLogHandler(log::Logger& logger, std::optional<log::Entry> ll, std::string group)
      : logger(logger), ll(std::move(ll)), group(std::move(group)) {}

  bool Enabled(const core::Context& ctx, int level) const override;
  core::Result<void> Handle(const core::Context& ctx, const loomview::Record& record) override;
  std::shared_ptr<loomview::Handler> WithAttrs(
      const std::vector<loomview::Attr>& attrs) const override;
  std::shared_ptr<loomview::Handler> WithGroup(const std::string& name) const override;

 private:
  log::Entry getLogger() const;

  log::Logger& logger;
  const std::optional<log::Entry> ll;
  const std::string group;
};

// The framework's levels on the process logger's: -4 debug, 0 info,
// 4 warning, 8 error, anything else info.
log::Level levelFor(int level);

// name, or group "." name.
std::string joinGroup(const std::string& group, const std::string& name);

}  // namespace tavrin::client
