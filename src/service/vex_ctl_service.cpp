#include "service/vex_ctl_service.h"

#include <fmt/format.h>

#include <utility>

#include "core/on_exit.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {

VexCtlService::VexCtlService(bool proMode, std::unique_ptr<ctl::Client> vexCtl,
                             RemoteConfigSource remote, log::Logger& logger)
    : proMode(proMode), vexCtl(std::move(vexCtl)), remoteCfg(std::move(remote)), logger_(logger) {}

core::Result<void> VexCtlService::Start(const core::Context& ctx) {
  const log::Entry logger = log::GetLogger(logger_, "service", "VexCtlService.Start");
  auto [tx, startCtx] = telemetry::CreateSentryTransaction(ctx, "start", "tavrin.shell.start");
  // Declared after the transaction, so the connection is closed before it is finished.
  core::OnExit closeConnection([this] { closeControl(); });

  auto remote = remoteCfg(startCtx);
  if (!remote) {
    // Stopped before the remote configuration arrived: nothing was sent.
    logger.WithContext(startCtx).Debug("stopped before the remote config arrived");
    return {};
  }
  const config::RemoteConfigType& doc = **remote;
  ctl::StartRequest request{.DOH = proMode ? doc.ProDns : doc.FreeDns,
                            .UDP = proMode ? doc.ProDnsBackup : doc.FreeDnsBackup};
  if (request.DOH.empty()) return core::Fail("no DNS servers found");
  if (request.UDP.empty()) return core::Fail("no backup DNS servers found");

  auto reply = vexCtl->Send(startCtx, ctl::Event{.Name = "start", .Data = request.ToJson()});
  if (!reply) {
    // The run ended while the agent had not answered; closing the connection
    // tells the agent all it needs.
    if (startCtx.Done()) {
      logger.WithContext(startCtx).Debug("stopped before vexdns answered");
      return {};
    }
    return core::Fail(core::Wrap("failed to send command", reply.error()));
  }
  ctl::StartResponse response;
  if (auto filled = response.FillFrom(*reply); !filled)
    return core::Fail(core::Wrap("failed to convert request data", filled.error()));
  if (!response.OK) return core::Fail(fmt::format("failed to start vexdns: {}", response.Err));

  logger.WithContext(startCtx).Debugf("vexdns started: {{OK:{} Err:{}}}", response.OK,
                                      response.Err);
  // An agent that goes away leaves nothing protected: that ends the run too,
  // rather than showing protection on until the user stops it.
  if (vexCtl->WaitEnded(startCtx) && !startCtx.Done())
    return core::Fail("vexdns control connection lost");
  return {};
}

void VexCtlService::closeControl() {
  if (auto closed = vexCtl->Close(); !closed) {
    log::GetLogger(logger_, "service", "VexCtlService.Start")
        .WithError(closed.error())
        .Debug("error closing vexdns controller");
  }
}

ServiceFactoryType NewVexCtlService(RemoteConfigSource remote, log::Logger& logger,
                                    core::ThreadPool* readers) {
  return [remote = std::move(remote), &logger, readers](
             const config::StaticConfigType&,
             const ServiceStartReq& req) -> core::Result<std::shared_ptr<IService>> {
    auto client = ctl::Dial(kVexCtlPipeName, readers);
    if (!client) return core::Fail(core::Wrap("failed to dial vexdns controller", client.error()));
    return std::make_shared<VexCtlService>(req.TavrinMode == Mode::PRO_MODE, std::move(*client),
                                           remote, logger);
  };
}

}  // namespace tavrin::service
