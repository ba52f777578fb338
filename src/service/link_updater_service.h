// The sub-service that keeps a paid user's dynamic public IP registered: it
// asks the my-IP endpoint for the current IP at once and then every
// `interval`, and calls the user's update link whenever that IP differs from
// the one the link last accepted. In any other mode it returns at once.
//
// The update link is a credential: it is registered as a secret, so it never
// shows in a log line, an error text or telemetry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "http/http.h"
#include "log/log.h"
#include "service/types.h"

namespace tavrin::service {

// A GET whose 200 body is the result; anything else is an error.
using HttpGet =
    std::function<core::Result<std::string>(const core::Context& ctx, const std::string& url)>;

class LinkUpdaterService final : public IService {
 public:
  LinkUpdaterService(Mode tavrinMode, std::string updateEndpoint, std::chrono::nanoseconds interval,
                     IPType ipMode, RemoteConfigSource remote, HttpGet get, log::Logger& logger);

  std::string Name() const override { return "LinkUpdaterService"; }

  // Never fails: a failed check is logged and tried again at the next tick.
  core::Result<void> Start(const core::Context& ctx) override;

  // One check, and one update when the IP changed.
  UpdateStatus maybeUpdate(const core::Context& ctx, const log::Entry& startLogger);
  // (needed, current IP).
  core::Result<std::pair<bool, std::string>> isUpdateNeeded(const core::Context& ctx);
  // The my-IP endpoint's whole body, untrimmed.
  core::Result<std::string> getRealIP(const core::Context& ctx);
  // Calls the update link; an error means ERROR_STATUS.
  core::Result<UpdateStatus> Update(const core::Context& ctx, const std::string& ip);

  const std::string& getLastIP() const { return lastIP; }
  void setLastIP(std::string ip) { lastIP = std::move(ip); }

 private:
  const Mode tavrinMode;
  const std::string updateEndpoint;
  const std::chrono::nanoseconds interval;
  std::string lastIP;  // only this sub-service's own task touches it
  const IPType ipMode;
  const RemoteConfigSource remoteCfg;
  const HttpGet httpGet;
  log::Logger& logger_;
};

// The client's own GET of a text: StringHttpCall with these options and its
// default limit.
HttpGet StringHttpGet(http::Options options);

// The factory: never fails; the interval is the static configuration's
// LinkUpdateInterval; the remote configuration, HTTP access and logger are
// these.
ServiceFactoryType NewLinkUpdater(RemoteConfigSource remote, HttpGet get, log::Logger& logger);

}  // namespace tavrin::service
