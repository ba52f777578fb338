/*
 * Supplies the settings fixed at build time and the runtime record made from the dev flag. Nothing
 * is kept here: each call builds a new value that the caller owns. The printing functions nest,
 * the socket's inside the runtime record's and Sentry's inside the static one's.
 */
#include "config/config.h"

#include "config/build_settings.h"
#include "core/gofmt.h"
#include "log/log.h"

namespace tavrin::config {

using namespace std::chrono_literals;

void AppendPlusV(std::string& out, const SentryConfigType& c) {
  core::RecordPrinter(out).Field("DSN", c.DSN);
}

void AppendPlusV(std::string& out, const StaticConfigType& c) {
  // Names and order here are the printed form; a member added to the struct stays out of the text
  // until it is listed.
  core::RecordPrinter(out)
      .Field("HomepageEndpoint", c.HomepageEndpoint)
      .Field("LinkUpdateInterval", c.LinkUpdateInterval)
      .Field("TunAddr", c.TunAddr)
      .Field("Sentry", c.Sentry);
}

void AppendPlusV(std::string& out, const SocketConfig& c) {
  core::RecordPrinter(out)
      .Field("PingInterval", c.PingInterval)
      .Field("InitTimeout", c.InitTimeout)
      .Field("PingTimeout", c.PingTimeout)
      .Field("Name", c.Name);
}

void AppendPlusV(std::string& out, const ConfigType& c) {
  core::RecordPrinter(out).Field("DevMode", c.DevMode).Field("Socket", c.Socket);
}

StaticConfigType GetStaticConfig() {
  return StaticConfigType{
      .HomepageEndpoint = build::kHomepageEndpoint,
      .LinkUpdateInterval = 10s,
      .TunAddr = "173.173.0.1/30",
      .Sentry = {.DSN = build::kSentryDsn},
  };
}

// Only DevMode depends on the caller; the socket's name and timings are the same in both modes.
ConfigType InitConfig(bool devMode, log::Logger& logger) {
  ConfigType c{
      .DevMode = devMode,
      .Socket = {.PingInterval = 1s, .InitTimeout = 5s, .PingTimeout = 5s, .Name = "tvrnsocket"},
  };
  log::GetLogger(logger, "config", "InitConfig").Infof("config initialized: {}", core::PlusV(c));
  return c;
}

std::string BuildVersion() {
  return build::kVersion;
}
std::string BuildCommit() {
  return build::kCommit;
}
std::string BuildResolvers() {
  return build::kResolvers;
}
std::string BuildCaBundle() {
  return build::kCaBundle;
}

}  // namespace tavrin::config
