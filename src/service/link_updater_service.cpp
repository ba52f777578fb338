/*
 * Checks the public address on a timer and calls the update link when the address has changed.
 * Start loops over maybeUpdate, which gets the address through isUpdateNeeded and getRealIP and
 * goes on to Update when it differs from lastIP. lastIP is what one check leaves for the next:
 * Update sets it after a reply that is not a refusal, so a failed or refused call leaves the
 * difference in place and the next tick tries again. Cancelling the context given to Start ends
 * the loop.
 */
#include "service/link_updater_service.h"

#include <algorithm>

#include "core/redact.h"
#include "http/http.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {

namespace {

log::Entry serviceLogger(log::Logger& logger, const char* at, const core::Context& ctx) {
  return log::GetLogger(logger, "service", std::string("LinkUpdaterService.") + at)
      .WithContext(ctx);
}

}  // namespace

// The parameter updateEndpoint is moved into the member of the same name, so the body must read
// the text through this->; the bare name would be the emptied parameter.
LinkUpdaterService::LinkUpdaterService(Mode tavrinMode, std::string updateEndpoint,
                                       std::chrono::nanoseconds interval, IPType ipMode,
                                       RemoteConfigSource remote, HttpGet get, log::Logger& logger)
    : tavrinMode(tavrinMode),
      updateEndpoint(std::move(updateEndpoint)),
      // A period of zero would spin.
      interval(std::max<std::chrono::nanoseconds>(interval, std::chrono::milliseconds(1))),
      ipMode(ipMode),
      remoteCfg(std::move(remote)),
      httpGet(std::move(get)),
      logger_(logger) {
  // Hidden before any request, so that the errors made of it are hidden too;
  // only the link this run calls, so that a link typed for nothing (or half
  // typed) changes no log line.
  if (tavrinMode == Mode::PRO_MODE && ipMode == IPType::DYNAMIC_IP_TYPE)
    core::SetLinkSecret(this->updateEndpoint);
}

core::Result<void> LinkUpdaterService::Start(const core::Context& ctx) {
  auto [tx, loopCtx] = telemetry::CreateSentryTransaction(ctx, "start", "lu.svc.start");
  const log::Entry logger = serviceLogger(logger_, "Start", loopCtx);

  // Returning early here or below does not end the run: TavrinService::StartService keeps a
  // context watcher in the same task group until the stop.
  if (tavrinMode == Mode::FREE_MODE) {
    logger.Info("FREE_MODE update not needed");
    return {};
  }
  if (ipMode != IPType::DYNAMIC_IP_TYPE) {
    logger.Warnf("ip mode not {}. nothing to do", ipMode);
    return {};
  }
  logger.Info("starting link updater");
  maybeUpdate(loopCtx, logger);

  // A ticker of period `interval` from now on. Ticks that fall while a check
  // runs collapse into one, which is taken as soon as the check ends.
  using Clock = core::Context::Clock;
  Clock::time_point next = Clock::now() + interval;
  while (!loopCtx.WaitUntil(next)) {
    maybeUpdate(loopCtx, logger);
    next += interval;
    // Skips to the latest tick already due, keeping the original rhythm. With a 10 s interval and
    // a check that runs from 10 s to 35 s, next becomes 20 s, then 15 / 10 * 10 adds 10: the 30 s
    // tick fires at once and the one after is due at 40 s. The constructor's 1 ms minimum also
    // keeps this division from dividing by zero.
    if (Clock::time_point now = Clock::now(); next <= now)
      next += (now - next) / interval * interval;
  }
  logger.Info("Context canceled. Stopping link updater.");
  return {};
}

// Errors stop here as log lines and a status. Start ignores the status, so no outcome of a check
// ends the loop.
UpdateStatus LinkUpdaterService::maybeUpdate(const core::Context& ctx,
                                             const log::Entry& startLogger) {
  const log::Entry logger = serviceLogger(logger_, "maybeUpdate", ctx);
  auto need = isUpdateNeeded(ctx);
  if (!need) {
    logger.WithError(need.error()).Error("error in isUpdateNeeded");
    return UpdateStatus::ERROR_STATUS;
  }
  auto& [needed, ip] = *need;
  if (!needed) {
    startLogger.Debug("no link update required");
    return UpdateStatus::SUCCESS_STATUS;
  }
  logger.Info("link update required");
  auto status = Update(ctx, ip);
  if (!status) {
    logger.WithError(status.error()).Error("error in Update");
    return UpdateStatus::ERROR_STATUS;
  }
  if (*status != UpdateStatus::SUCCESS_STATUS) {
    logger.Errorf("bad update status: {}", *status);
    return *status;
  }
  logger.Info("link updated successfully");
  return UpdateStatus::SUCCESS_STATUS;
}

core::Result<std::pair<bool, std::string>> LinkUpdaterService::isUpdateNeeded(
    const core::Context& ctx) {
  auto ip = getRealIP(ctx);
  if (!ip) return core::Fail(core::Wrap("error getting realIP", ip.error()));
  // lastIP starts empty, so a run's first non-empty reply counts as a change. The raw texts are
  // compared, so a difference in trailing whitespace alone also counts.
  bool needed = *ip != getLastIP();
  return std::pair{needed, std::move(*ip)};
}

core::Result<std::string> LinkUpdaterService::getRealIP(const core::Context& ctx) {
  auto remote = remoteCfg(ctx);
  if (!remote) return core::Fail(core::Wrap("error calling myip endpoint", remote.error()));
  auto body = httpGet(ctx, (*remote)->MyIpEndpoint);
  if (!body) return core::Fail(core::Wrap("error calling myip endpoint", body.error()));
  return body;
}

core::Result<UpdateStatus> LinkUpdaterService::Update(const core::Context& ctx,
                                                      const std::string& ip) {
  auto [tx, updateCtx] = telemetry::CreateSentryTransaction(ctx, "start", "lu.svc.update");
  auto body = httpGet(updateCtx, updateEndpoint);
  if (!body) return core::Fail(core::Wrap("error updating", body.error()));
  // These refusals arrive as the body of a successful GET, so they come back as statuses, not
  // errors, and lastIP stays as it was. The match is exact: any other body, even an empty one,
  // counts as accepted.
  if (*body == "out of the range") return UpdateStatus::OUT_OF_RANGE_STATUS;
  if (*body == "in the range") return UpdateStatus::IN_RANGE_STATUS;
  if (*body == "invalid") return UpdateStatus::INVALID_STATUS;
  // Records the address read before the call. If it changed meanwhile, the next check sees the
  // difference and calls the link again.
  setLastIP(ip);
  return UpdateStatus::SUCCESS_STATUS;
}

HttpGet StringHttpGet(http::Options options) {
  return [options = std::move(options)](const core::Context& ctx, const std::string& url) {
    return http::StringHttpCall(options, ctx, url, std::chrono::nanoseconds(0));
  };
}

ServiceFactoryType NewLinkUpdater(RemoteConfigSource remote, HttpGet get, log::Logger& logger) {
  // The factory runs once per start, so a new run begins with no remembered address. The logger is
  // held by reference and must outlive the factory and the services it builds.
  return [remote = std::move(remote), get = std::move(get), &logger](
             const config::StaticConfigType& cfg,
             const ServiceStartReq& req) -> core::Result<std::shared_ptr<IService>> {
    return std::make_shared<LinkUpdaterService>(
        req.TavrinMode, req.UpdateLink, cfg.LinkUpdateInterval, req.IpMode, remote, get, logger);
  };
}

}  // namespace tavrin::service
