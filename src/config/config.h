// Build-time settings and the runtime configuration.
//
// The static configuration is a fresh record on every GetStaticConfig(); the
// runtime one is made once by InitConfig() from the command line and never
// changes after.
#pragma once

#include <chrono>
#include <string>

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

// Builds the runtime configuration on the first call; later calls return the
// same record and ignore their argument. A second caller waits for the first.
const ConfigType& InitConfig(bool devMode);
bool IsInitialized();

// The other build-time settings, for the modules that read them.
std::string BuildVersion();    // "v0.0.5"
std::string BuildCommit();     // git short hash
std::string BuildResolvers();  // "a.b.c.d,e.f.g.h"
std::string BuildCaBundle();   // empty: the system's trust store

}  // namespace tavrin::config
