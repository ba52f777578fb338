// The remote configuration document, fetched once per run of the program in
// the background from HomepageEndpoint and shared, unchanged, by every reader.
//
//   config::RemoteConfig remote(config::DefaultRemoteFetch(http), logger);  // the fetch starts
//   auto doc = remote.RemoteCfg(ctx);  // waits for it, or for ctx
//   if (doc) (*doc)->ProDns;           // DoH servers of the paid mode
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/http.h"
#include "log/logger.h"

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

// What the fetch is made of, replaceable so that tests run the 15-minute
// budget on a made-up clock.
struct RemoteFetch {
  // One attempt; default: JsonHttpCall on HomepageEndpoint.
  std::function<core::Result<RemoteConfigType>(const core::Context&)> attempt;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits, or less when ctx ends first.
  std::function<void(const core::Context&, std::chrono::nanoseconds)> sleep;
  // Uniform in [0, 1): where each wait falls between half and one and a half
  // of its base.
  std::function<double()> random;
};

// The production parts: JsonHttpCall with these options on HomepageEndpoint.
RemoteFetch DefaultRemoteFetch(http::Options options);

inline constexpr std::chrono::nanoseconds kRemoteAttemptLimit = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kRemoteFirstWait = std::chrono::milliseconds(500);
inline constexpr double kRemoteWaitFactor = 1.5;
inline constexpr std::chrono::nanoseconds kRemoteMaxWait = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kRemoteBudget = std::chrono::minutes(15);

// Attempts until one succeeds, with back-off between them, noting each on
// logger. Gives up with the last attempt's error when the next wait would end
// past 15 minutes after the first attempt (the program then ends, with code
// 2); ends with ctx's error, logging nothing more, when ctx ends first.
core::Result<RemoteConfigType> mustGetRemoteConfig(const core::Context& ctx,
                                                   const RemoteFetch& fetch, log::Logger& logger);

// The remote configuration of one run of the program: its fetch runs on a
// task of this object's own from construction until it has the document or
// gives up. Destroying the object ends the fetch and waits for its task.
class RemoteConfig {
 public:
  RemoteConfig(RemoteFetch fetch, log::Logger& logger);
  ~RemoteConfig();
  RemoteConfig(const RemoteConfig&) = delete;
  RemoteConfig& operator=(const RemoteConfig&) = delete;

  // The document, once fetched; the error the fetch gave up with; ctx's
  // error when ctx ends first. Every caller shares the one record.
  core::Result<const RemoteConfigType*> RemoteCfg(const core::Context& ctx) const;

  // The error the fetch gave up with, once it has.
  std::optional<core::Error> GivenUp() const;
  // Runs fn once the fetch has given up: on the fetch's task, or at once
  // when it has already. One at a time; a later call replaces it.
  void OnGivenUp(std::function<void()> fn);

 private:
  void fetch(const RemoteFetch& fetch);

  log::Logger& logger_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::optional<RemoteConfigType> doc_;
  std::optional<core::Error> givenUp_;
  std::function<void()> onGivenUp_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::thread task_;  // last: it starts once the rest is in place
};

}  // namespace tavrin::config
