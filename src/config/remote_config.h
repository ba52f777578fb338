// The remote configuration document, fetched once per process in the
// background from HomepageEndpoint and shared, unchanged, by every reader.
//
//   const config::RemoteConfigType& remote = config::RemoteCfg();  // waits for the fetch
//   remote.ProDns;  // DoH servers of the paid mode
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::config {

struct VersionEntry {
  std::string CurrentVersion;  // "current_version"
  std::string MinVersion;      // "min_version"
};

// One operating system's entries by architecture; an absent (or null) entry
// is nullopt, unlike a present one with empty texts.
struct OSVersion {
  std::optional<VersionEntry> All;  // "all": for architectures without a key
  std::optional<VersionEntry> Amd64;
  std::optional<VersionEntry> Arm64;
  std::optional<VersionEntry> I386;
  std::optional<VersionEntry> Arm;
};

struct Version {
  OSVersion Windows;
  OSVersion Linux;
  OSVersion Darwin;
  VersionEntry Android;

  // The entry for a platform (os and arch as Go names them: "windows",
  // "amd64", "386", ...), or nullptr. An architecture with a key of its own
  // gets that entry even when it is absent; only the others fall back to "all".
  const VersionEntry* GetVersionForPlatform(std::string_view os, std::string_view arch) const;
};

// Read, written and printed through one table of fields per record (JSON
// key, printed name, member) in remote_config.cpp; a new field goes there too.
struct RemoteConfigType {
  std::string CurrentVersion;              // "current_version"
  std::string MinVersion;                  // "min_version"
  std::string UpdateLink;                  // "update_link"
  std::string BannerImageUrl;              // "banner_image_url"
  std::string BannerLink;                  // "banner_link"
  std::string DynamicIpGuideLink;          // "dynamic_ip_guide_link"
  std::string TicketingLink;               // "ticketing_link"
  std::string PurchaseLink;                // "purchase_link"
  std::string DonationLink;                // "donation_link"
  std::vector<std::string> FreeDns;        // "free_dns"
  std::vector<std::string> FreeDnsBackup;  // "free_dns_udp"
  std::vector<std::string> ProDns;         // "pro_dns"
  std::vector<std::string> ProDnsBackup;   // "pro_dns_udp"
  std::string MyIpEndpoint;                // "current_ip_link"
  config::Version Version;                 // "version"
};

// Reads the document: keys matched without regard to case, unknown keys
// ignored, missing ones left empty; a value of the wrong JSON type fails it.
core::Result<void> FromJson(const nlohmann::json& value, RemoteConfigType& out);
// The same keys back, for the user interface.
nlohmann::json ToJson(const RemoteConfigType& c);

// "%+v" forms: lists as [a b], absent entries <nil>, present ones &{...}.
void AppendPlusV(std::string& out, const VersionEntry& e);
void AppendPlusV(std::string& out, const OSVersion& v);
void AppendPlusV(std::string& out, const Version& v);
void AppendPlusV(std::string& out, const RemoteConfigType& c);

// The remote configuration; the first caller runs the fetch, every caller
// waits for it and shares its record. Never returns without one: when the
// fetch gives up, the process ends with code 2.
const RemoteConfigType& RemoteCfg();

// The same record, or ctx's error when ctx ends first. Starts the fetch in a
// task of its own if no one has yet.
core::Result<const RemoteConfigType*> RemoteCfg(const core::Context& ctx);

// What the fetch is made of, replaceable so that tests run the 15-minute
// budget on a made-up clock.
struct RemoteFetch {
  // One attempt; default: JsonHttpCall on HomepageEndpoint.
  std::function<core::Result<RemoteConfigType>(const core::Context&)> attempt;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Uniform in [0, 1): where each wait falls between half and one and a half
  // of its base.
  std::function<double()> random;
};

// The production parts.
RemoteFetch DefaultRemoteFetch();

inline constexpr std::chrono::nanoseconds kRemoteAttemptLimit = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kRemoteFirstWait = std::chrono::milliseconds(500);
inline constexpr double kRemoteWaitFactor = 1.5;
inline constexpr std::chrono::nanoseconds kRemoteMaxWait = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kRemoteBudget = std::chrono::minutes(15);

// Attempts until one succeeds, with back-off between them; gives up (panic
// entry "failed to get remote config", exit code 2) when the next wait would
// end past 15 minutes after the first attempt.
RemoteConfigType mustGetRemoteConfig(const RemoteFetch& fetch = DefaultRemoteFetch());

}  // namespace tavrin::config
