// The sub-service that switches DNS protection on: it tells the local DNS
// agent which servers to use and holds the agent's control connection open
// for the whole run. Closing that connection is the agent's only stop signal.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "ctl.h"
#include "service/types.h"

namespace tavrin::service {

// The agent's control pipe; fixed, no setting changes it.
inline constexpr const char* kVexCtlPipeName = "tavrindns-ctl";

class VexCtlService final : public IService {
 public:
  VexCtlService(bool proMode, std::unique_ptr<ctl::Client> vexCtl, RemoteConfigSource remote);

  std::string Name() const override { return "VexCtlService"; }

  // Sends the agent the server lists of the mode, waits for its answer, then
  // holds the connection until ctx ends. The connection is closed on every
  // way out. A stop while the agent has not answered yet is a normal end.
  core::Result<void> Start(const core::Context& ctx) override;

 private:
  void closeControl();

  const bool proMode;
  std::unique_ptr<ctl::Client> vexCtl;
  const RemoteConfigSource remoteCfg;
};

// Dials the agent; "failed to dial vexdns controller: <cause>" when no agent
// listens. The static configuration is not used.
core::Result<std::shared_ptr<IService>> NewVexCtlService(const config::StaticConfigType& cfg,
                                                         const ServiceStartReq& req);

// The same factory reading the remote configuration from `remote`; the
// connection's reader runs on `readers` when given (the runner's pool).
ServiceFactoryType VexCtlServiceFactory(RemoteConfigSource remote,
                                        core::ThreadPool* readers = nullptr);

}  // namespace tavrin::service
