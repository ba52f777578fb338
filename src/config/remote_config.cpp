#include "config/remote_config.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "config/config.h"
#include "core/gofmt.h"
#include "core/json_stream.h"
#include "http/http.h"
#include "log/log.h"

namespace tavrin::config {

namespace {

using json = nlohmann::json;

core::Error wrongType(const json& v, std::string_view field, std::string_view want) {
  return core::NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                    core::JsonTypeName(v), field, want));
}

// Field readers in the manner of Go's decoder: null leaves the field as it is
// (an absent entry for pointers, nothing for lists), other wrong types fail.
core::Result<void> readText(const json& obj, std::string_view key, std::string_view field,
                            std::string& out) {
  const json* v = core::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return core::Fail(wrongType(*v, field, "string"));
  out = v->get<std::string>();
  return {};
}

core::Result<void> readList(const json& obj, std::string_view key, std::string_view field,
                            std::vector<std::string>& out) {
  const json* v = core::FindKey(obj, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return core::Fail(wrongType(*v, field, "[]string"));
  std::vector<std::string> list;
  for (const json& item : *v) {
    if (!item.is_string()) return core::Fail(wrongType(item, field, "string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

core::Result<void> readEntryObject(const json& v, std::string_view field, VersionEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return core::Fail(wrongType(v, field, "VersionEntry"));
  if (auto r = readText(v, "current_version", "VersionEntry.current_version", out.CurrentVersion);
      !r)
    return r;
  return readText(v, "min_version", "VersionEntry.min_version", out.MinVersion);
}

core::Result<void> readEntry(const json& obj, std::string_view key, std::string_view field,
                             std::optional<VersionEntry>& out) {
  const json* v = core::FindKey(obj, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  VersionEntry entry = out.value_or(VersionEntry{});
  if (auto r = readEntryObject(*v, field, entry); !r) return r;
  out = std::move(entry);
  return {};
}

core::Result<void> readOs(const json& obj, std::string_view key, std::string_view field,
                          OSVersion& out) {
  const json* v = core::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return core::Fail(wrongType(*v, field, "OSVersion"));
  struct {
    const char* key;
    const char* field;
    std::optional<VersionEntry>& entry;
  } entries[] = {{"all", "OSVersion.all", out.All},
                 {"amd64", "OSVersion.amd64", out.Amd64},
                 {"arm64", "OSVersion.arm64", out.Arm64},
                 {"i386", "OSVersion.i386", out.I386},
                 {"arm", "OSVersion.arm", out.Arm}};
  for (auto& e : entries)
    if (auto r = readEntry(*v, e.key, e.field, e.entry); !r) return r;
  return {};
}

core::Result<void> readVersion(const json& obj, Version& out) {
  const json* v = core::FindKey(obj, "version");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return core::Fail(wrongType(*v, "RemoteConfigType.version", "Version"));
  if (auto r = readOs(*v, "windows", "Version.windows", out.Windows); !r) return r;
  if (auto r = readOs(*v, "linux", "Version.linux", out.Linux); !r) return r;
  if (auto r = readOs(*v, "darwin", "Version.darwin", out.Darwin); !r) return r;
  if (const json* a = core::FindKey(*v, "android"); a != nullptr)
    return readEntryObject(*a, "Version.android", out.Android);
  return {};
}

json entryJson(const VersionEntry& e) {
  return json{{"current_version", e.CurrentVersion}, {"min_version", e.MinVersion}};
}

json entryJson(const std::optional<VersionEntry>& e) {
  return e ? entryJson(*e) : json(nullptr);
}

json osJson(const OSVersion& v) {
  return json{{"all", entryJson(v.All)},
              {"amd64", entryJson(v.Amd64)},
              {"arm64", entryJson(v.Arm64)},
              {"i386", entryJson(v.I386)},
              {"arm", entryJson(v.Arm)}};
}

const VersionEntry* ptr(const std::optional<VersionEntry>& e) {
  return e ? &*e : nullptr;
}

}  // namespace

const VersionEntry* Version::GetVersionForPlatform(std::string_view os,
                                                   std::string_view arch) const {
  if (os == "windows") {
    if (arch == "386") return ptr(Windows.I386);
    if (arch == "amd64") return ptr(Windows.Amd64);
    if (arch == "arm64") return ptr(Windows.Arm64);
    return ptr(Windows.All);
  }
  if (os == "linux") {
    if (arch == "386") return ptr(Linux.I386);
    if (arch == "arm") return ptr(Linux.Arm);
    if (arch == "amd64") return ptr(Linux.Amd64);
    if (arch == "arm64") return ptr(Linux.Arm64);
    return ptr(Linux.All);
  }
  if (os == "darwin") {
    if (arch == "amd64") return ptr(Darwin.Amd64);
    if (arch == "arm64") return ptr(Darwin.Arm64);
    return ptr(Darwin.All);
  }
  if (os == "android") return &Android;
  return nullptr;
}

core::Result<void> FromJson(const json& value, RemoteConfigType& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return core::Fail(wrongType(value, "RemoteConfigType", "object"));
  struct {
    const char* key;
    const char* field;
    std::string& text;
  } texts[] = {
      {"current_version", "RemoteConfigType.current_version", out.CurrentVersion},
      {"min_version", "RemoteConfigType.min_version", out.MinVersion},
      {"update_link", "RemoteConfigType.update_link", out.UpdateLink},
      {"banner_image_url", "RemoteConfigType.banner_image_url", out.BannerImageUrl},
      {"banner_link", "RemoteConfigType.banner_link", out.BannerLink},
      {"dynamic_ip_guide_link", "RemoteConfigType.dynamic_ip_guide_link", out.DynamicIpGuideLink},
      {"ticketing_link", "RemoteConfigType.ticketing_link", out.TicketingLink},
      {"purchase_link", "RemoteConfigType.purchase_link", out.PurchaseLink},
      {"donation_link", "RemoteConfigType.donation_link", out.DonationLink},
      {"current_ip_link", "RemoteConfigType.current_ip_link", out.MyIpEndpoint}};
  for (auto& t : texts)
    if (auto r = readText(value, t.key, t.field, t.text); !r) return r;
  struct {
    const char* key;
    const char* field;
    std::vector<std::string>& list;
  } lists[] = {{"free_dns", "RemoteConfigType.free_dns", out.FreeDns},
               {"free_dns_udp", "RemoteConfigType.free_dns_udp", out.FreeDnsBackup},
               {"pro_dns", "RemoteConfigType.pro_dns", out.ProDns},
               {"pro_dns_udp", "RemoteConfigType.pro_dns_udp", out.ProDnsBackup}};
  for (auto& l : lists)
    if (auto r = readList(value, l.key, l.field, l.list); !r) return r;
  return readVersion(value, out.Version);
}

json ToJson(const RemoteConfigType& c) {
  return json{{"current_version", c.CurrentVersion},
              {"min_version", c.MinVersion},
              {"update_link", c.UpdateLink},
              {"banner_image_url", c.BannerImageUrl},
              {"banner_link", c.BannerLink},
              {"dynamic_ip_guide_link", c.DynamicIpGuideLink},
              {"ticketing_link", c.TicketingLink},
              {"purchase_link", c.PurchaseLink},
              {"donation_link", c.DonationLink},
              {"free_dns", c.FreeDns},
              {"free_dns_udp", c.FreeDnsBackup},
              {"pro_dns", c.ProDns},
              {"pro_dns_udp", c.ProDnsBackup},
              {"current_ip_link", c.MyIpEndpoint},
              {"version", json{{"windows", osJson(c.Version.Windows)},
                               {"linux", osJson(c.Version.Linux)},
                               {"darwin", osJson(c.Version.Darwin)},
                               {"android", entryJson(c.Version.Android)}}}};
}

void AppendPlusV(std::string& out, const VersionEntry& e) {
  core::RecordPrinter(out)
      .Field("CurrentVersion", e.CurrentVersion)
      .Field("MinVersion", e.MinVersion);
}

void AppendPlusV(std::string& out, const OSVersion& v) {
  core::RecordPrinter(out)
      .Field("All", v.All)
      .Field("Amd64", v.Amd64)
      .Field("Arm64", v.Arm64)
      .Field("I386", v.I386)
      .Field("Arm", v.Arm);
}

void AppendPlusV(std::string& out, const Version& v) {
  core::RecordPrinter(out)
      .Field("Windows", v.Windows)
      .Field("Linux", v.Linux)
      .Field("Darwin", v.Darwin)
      .Field("Android", v.Android);
}

void AppendPlusV(std::string& out, const RemoteConfigType& c) {
  core::RecordPrinter(out)
      .Field("CurrentVersion", c.CurrentVersion)
      .Field("MinVersion", c.MinVersion)
      .Field("UpdateLink", c.UpdateLink)
      .Field("BannerImageUrl", c.BannerImageUrl)
      .Field("BannerLink", c.BannerLink)
      .Field("DynamicIpGuideLink", c.DynamicIpGuideLink)
      .Field("TicketingLink", c.TicketingLink)
      .Field("PurchaseLink", c.PurchaseLink)
      .Field("DonationLink", c.DonationLink)
      .Field("FreeDns", c.FreeDns)
      .Field("FreeDnsBackup", c.FreeDnsBackup)
      .Field("ProDns", c.ProDns)
      .Field("ProDnsBackup", c.ProDnsBackup)
      .Field("MyIpEndpoint", c.MyIpEndpoint)
      .Field("Version", c.Version);
}

RemoteFetch DefaultRemoteFetch(http::Options options) {
  RemoteFetch fetch;
  fetch.attempt = [options = std::move(options)](const core::Context& parent) {
    auto [ctx, cancel] = core::WithTimeout(parent, kRemoteAttemptLimit);
    auto record = http::JsonHttpCall<RemoteConfigType>(
        options, ctx, GetStaticConfig().HomepageEndpoint, std::chrono::nanoseconds::zero());
    cancel();
    return record;
  };
  fetch.now = [] { return std::chrono::steady_clock::now(); };
  fetch.sleep = [](const core::Context& ctx, std::chrono::nanoseconds d) { ctx.WaitFor(d); };
  // Its own engine, for the fetch's one task.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  fetch.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  return fetch;
}

core::Result<RemoteConfigType> mustGetRemoteConfig(const core::Context& ctx,
                                                   const RemoteFetch& fetch, log::Logger& to) {
  const log::Entry logger = log::GetLogger(to, "config", "mustGetRemoteCfg");
  const auto first = fetch.now();
  std::chrono::nanoseconds base = kRemoteFirstWait;
  for (;;) {
    if (auto ended = ctx.Err()) return core::Fail(*ended);
    logger.Debug("getting remote config");
    auto record = fetch.attempt(ctx);
    if (record) {
      logger.Debugf("got remote config: {}", core::PlusV(*record));
      return std::move(*record);
    }
    // Cut short by the program's end: that is no failure of the server's.
    if (auto ended = ctx.Err()) return core::Fail(*ended);
    logger.WithError(record.error()).Error("failed to get remote config. retrying...");
    const double factor = 0.5 + fetch.random();
    const auto wait = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
    if (fetch.now() - first + wait > kRemoteBudget) return core::Fail(record.error());
    fetch.sleep(ctx, wait);
    base = std::min<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(base.count()) * kRemoteWaitFactor)),
        kRemoteMaxWait);
  }
}

RemoteConfig::RemoteConfig(RemoteFetch fetch, log::Logger& logger) : logger_(logger) {
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
  task_ = std::thread([this, fetch = std::move(fetch)] { this->fetch(fetch); });
}

RemoteConfig::~RemoteConfig() {
  cancel_();
  task_.join();
}

void RemoteConfig::fetch(const RemoteFetch& how) {
  auto fetched = mustGetRemoteConfig(ctx_, how, logger_);
  if (fetched) {
    log::GetLogger(logger_, "config", "RemoteCfg")
        .Infof("remote config loaded: {}", core::PlusV(*fetched));
  }
  std::function<void()> givenUp;
  {
    std::lock_guard lock(mu_);
    if (fetched) {
      doc_ = std::move(*fetched);
    } else if (!ctx_.Done()) {
      givenUp_ = fetched.error();
      givenUp = onGivenUp_;
    }
    arrived_.notify_all();
  }
  if (givenUp) givenUp();
}

core::Result<const RemoteConfigType*> RemoteConfig::RemoteCfg(const core::Context& ctx) const {
  auto wake = core::AfterFunc(ctx, [this] {
    { std::lock_guard lock(mu_); }
    arrived_.notify_all();
  });
  std::unique_lock lock(mu_);
  arrived_.wait(lock, [&] { return doc_ || givenUp_ || ctx.Done(); });
  core::Result<const RemoteConfigType*> result = core::Fail("no remote config");
  if (doc_) {
    result = &*doc_;
  } else if (givenUp_) {
    result = core::Fail(*givenUp_);
  } else {
    result = core::Fail(*ctx.Err());
  }
  lock.unlock();
  wake.Stop();
  return result;
}

std::optional<core::Error> RemoteConfig::GivenUp() const {
  std::lock_guard lock(mu_);
  return givenUp_;
}

void RemoteConfig::OnGivenUp(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    onGivenUp_ = fn;
    now = givenUp_.has_value();
  }
  if (now && fn) fn();
}

}  // namespace tavrin::config
