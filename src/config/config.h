// Build-time settings and the runtime configuration.
//
// The static configuration is a fresh record on every GetStaticConfig(); the
// runtime one is made by InitConfig() from the command line, once, by the
// application object, which keeps it unchanged for the rest of the run.
#pragma once

#include <chrono>
#include <string>

#include "log/logger.h"

namespace tavrin::config {

struct SentryConfigType {
  std::string DSN;  // empty: telemetry off
};

struct StaticConfigType {
  std::string HomepageEndpoint;  // HTTPS address of "/client.json"
  std::chrono::nanoseconds LinkUpdateInterval;
  std::string TunAddr;
  SentryConfigType Sentry;
};

struct SocketConfig {
  std::chrono::nanoseconds PingInterval;
  std::chrono::nanoseconds InitTimeout;
  std::chrono::nanoseconds PingTimeout;
  std::string Name;
};

struct ConfigType {
  bool DevMode = false;
  SocketConfig Socket;
};

// "%+v" forms: {DevMode:false Socket:{PingInterval:1s ...}}.
void AppendPlusV(std::string& out, const SentryConfigType& c);
void AppendPlusV(std::string& out, const StaticConfigType& c);
void AppendPlusV(std::string& out, const SocketConfig& c);
void AppendPlusV(std::string& out, const ConfigType& c);

StaticConfigType GetStaticConfig();

// The runtime configuration for the command line's dev mode, noted at info
// level on logger ("config initialized: ...").
ConfigType InitConfig(bool devMode, log::Logger& logger);

// The other build-time settings, for the modules that read them.
std::string BuildVersion();    // "v0.0.5"
std::string BuildCommit();     // git short hash
std::string BuildResolvers();  // "a.b.c.d,e.f.g.h"
std::string BuildCaBundle();   // empty: the system's trust store

}  // namespace tavrin::config
