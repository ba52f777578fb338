#include "config/remote_config.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <type_traits>

#include "config/config.h"
#include "core/gofmt.h"
#include "core/json_stream.h"
#include "core/once.h"
#include "http/http.h"
#include "log/log.h"

namespace tavrin::config {

namespace {

using json = nlohmann::json;

// One field of a record: its JSON key, its name as "%+v" prints it, and where
// it lives. Each record's table below is the one list of its fields, in order:
// reading, writing and printing all go through it.
template <class Record, class Member>
struct Field {
  std::string_view key;
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, std::string_view name,
                                      Member Record::*member) {
  return {key, name, member};
}

template <class Record>
struct Fields;

template <>
struct Fields<VersionEntry> {
  static constexpr std::string_view name = "VersionEntry";
  static constexpr auto list =
      std::tuple{field("current_version", "CurrentVersion", &VersionEntry::CurrentVersion),
                 field("min_version", "MinVersion", &VersionEntry::MinVersion)};
};

template <>
struct Fields<OSVersion> {
  static constexpr std::string_view name = "OSVersion";
  static constexpr auto list =
      std::tuple{field("all", "All", &OSVersion::All), field("amd64", "Amd64", &OSVersion::Amd64),
                 field("arm64", "Arm64", &OSVersion::Arm64),
                 field("i386", "I386", &OSVersion::I386), field("arm", "Arm", &OSVersion::Arm)};
};

template <>
struct Fields<Version> {
  static constexpr std::string_view name = "Version";
  static constexpr auto list = std::tuple{
      field("windows", "Windows", &Version::Windows), field("linux", "Linux", &Version::Linux),
      field("darwin", "Darwin", &Version::Darwin), field("android", "Android", &Version::Android)};
};

template <>
struct Fields<RemoteConfigType> {
  using R = RemoteConfigType;
  static constexpr std::string_view name = "RemoteConfigType";
  static constexpr auto list =
      std::tuple{field("current_version", "CurrentVersion", &R::CurrentVersion),
                 field("min_version", "MinVersion", &R::MinVersion),
                 field("update_link", "UpdateLink", &R::UpdateLink),
                 field("banner_image_url", "BannerImageUrl", &R::BannerImageUrl),
                 field("banner_link", "BannerLink", &R::BannerLink),
                 field("dynamic_ip_guide_link", "DynamicIpGuideLink", &R::DynamicIpGuideLink),
                 field("ticketing_link", "TicketingLink", &R::TicketingLink),
                 field("purchase_link", "PurchaseLink", &R::PurchaseLink),
                 field("donation_link", "DonationLink", &R::DonationLink),
                 field("free_dns", "FreeDns", &R::FreeDns),
                 field("free_dns_udp", "FreeDnsBackup", &R::FreeDnsBackup),
                 field("pro_dns", "ProDns", &R::ProDns),
                 field("pro_dns_udp", "ProDnsBackup", &R::ProDnsBackup),
                 field("current_ip_link", "MyIpEndpoint", &R::MyIpEndpoint),
                 field("version", "Version", &R::Version)};
};

// A record with a table of fields.
template <class T>
concept Described = requires {
  Fields<T>::list;
};

template <class Record, class F>
void forEachField(F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, Fields<Record>::list);
}

core::Error wrongType(const json& v, std::string_view field, std::string_view want) {
  return core::NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                    core::JsonTypeName(v), field, want));
}

// Readers in the manner of Go's decoder, one per kind of field: null leaves
// the field as it is (an absent entry for pointers, nothing for lists), other
// wrong types fail. `field` names it in errors ("RemoteConfigType.free_dns").
core::Result<void> read(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return core::Fail(wrongType(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

core::Result<void> read(const json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return core::Fail(wrongType(v, field, "[]string"));
  std::vector<std::string> list;
  for (const json& item : v) {
    if (!item.is_string()) return core::Fail(wrongType(item, field, "string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

template <Described Record>
core::Result<void> read(const json& v, std::string_view field, Record& out);

core::Result<void> read(const json& v, std::string_view field, std::optional<VersionEntry>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  VersionEntry entry = out.value_or(VersionEntry{});
  if (auto r = read(v, field, entry); !r) return r;
  out = std::move(entry);
  return {};
}

// The fields of a record's object. Texts first, then lists, then the rest:
// the order the document has always been read in, which decides the error a
// document with several wrong values reports.
template <class Member>
constexpr int readingRound = std::is_same_v<Member, std::string>                ? 0
                             : std::is_same_v<Member, std::vector<std::string>> ? 1
                                                                                : 2;

template <class Record>
core::Result<void> readFields(const json& obj, Record& out) {
  core::Result<void> result;
  for (int round = 0; round < 3 && result; ++round) {
    forEachField<Record>([&](const auto& f) {
      using Member = std::remove_cvref_t<decltype(out.*f.member)>;
      if (!result || readingRound<Member> != round) return;
      const json* v = core::FindKey(obj, f.key);
      if (v == nullptr) return;
      result = read(*v, fmt::format("{}.{}", Fields<Record>::name, f.key), out.*f.member);
    });
  }
  return result;
}

template <Described Record>
core::Result<void> read(const json& v, std::string_view field, Record& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return core::Fail(wrongType(v, field, Fields<Record>::name));
  return readFields(v, out);
}

json toJson(const std::string& text) {
  return json(text);
}

json toJson(const std::vector<std::string>& list) {
  return json(list);
}

template <Described Record>
json toJson(const Record& record);

json toJson(const std::optional<VersionEntry>& e) {
  return e ? toJson(*e) : json(nullptr);
}

template <Described Record>
json toJson(const Record& record) {
  json obj = json::object();
  forEachField<Record>([&](const auto& f) { obj[std::string(f.key)] = toJson(record.*f.member); });
  return obj;
}

template <class Record>
void print(std::string& out, const Record& record) {
  core::RecordPrinter printer(out);
  forEachField<Record>([&](const auto& f) { printer.Field(f.name, record.*f.member); });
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
  return readFields(value, out);
}

json ToJson(const RemoteConfigType& c) {
  return toJson(c);
}

void AppendPlusV(std::string& out, const VersionEntry& e) {
  print(out, e);
}

void AppendPlusV(std::string& out, const OSVersion& v) {
  print(out, v);
}

void AppendPlusV(std::string& out, const Version& v) {
  print(out, v);
}

void AppendPlusV(std::string& out, const RemoteConfigType& c) {
  print(out, c);
}

RemoteFetch DefaultRemoteFetch() {
  RemoteFetch fetch;
  fetch.attempt = [](const core::Context& parent) {
    auto [ctx, cancel] = core::WithTimeout(parent, kRemoteAttemptLimit);
    auto record = http::JsonHttpCall<RemoteConfigType>(ctx, GetStaticConfig().HomepageEndpoint,
                                                       std::chrono::nanoseconds::zero());
    cancel();
    return record;
  };
  fetch.now = [] { return std::chrono::steady_clock::now(); };
  fetch.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  fetch.random = [] {
    static std::mutex mu;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
  return fetch;
}

RemoteConfigType mustGetRemoteConfig(const RemoteFetch& fetch) {
  const log::Entry logger = log::GetLogger("config", "mustGetRemoteCfg");
  const auto first = fetch.now();
  std::chrono::nanoseconds base = kRemoteFirstWait;
  for (;;) {
    logger.Debug("getting remote config");
    auto record = fetch.attempt(core::Context::Background());
    if (record) {
      logger.Debugf("got remote config: {}", core::PlusV(*record));
      return std::move(*record);
    }
    logger.WithError(record.error()).Error("failed to get remote config. retrying...");
    const double factor = 0.5 + fetch.random();
    const auto wait = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
    if (fetch.now() - first + wait > kRemoteBudget) {
      logger.WithError(record.error()).Panic("failed to get remote config");
      // Only reached when the logger's exit is replaced; the process must not go on.
      std::_Exit(2);
    }
    fetch.sleep(wait);
    base = std::min<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(base.count()) * kRemoteWaitFactor)),
        kRemoteMaxWait);
  }
}

namespace {

// Never destroyed: the fetch runs on a detached task that may still be
// publishing when the process ends.
core::OnceValue<RemoteConfigType>& remoteOnce() {
  static auto* remote = new core::OnceValue<RemoteConfigType>;
  return *remote;
}

// Wakes the context-bound waiters once the record is published.
struct Arrival {
  std::mutex mu;
  std::condition_variable cv;
};

Arrival& arrival() {
  static auto* a = new Arrival;  // never destroyed, as above
  return *a;
}

}  // namespace

const RemoteConfigType& RemoteCfg() {
  const RemoteConfigType& record = remoteOnce().Get([] {
    RemoteConfigType fetched = mustGetRemoteConfig();
    log::GetLogger("config", "RemoteCfg").Infof("remote config loaded: {}", core::PlusV(fetched));
    return fetched;
  });
  {
    // Taken so that a waiter between its check and its wait cannot miss this.
    std::lock_guard lock(arrival().mu);
  }
  arrival().cv.notify_all();
  return record;
}

core::Result<const RemoteConfigType*> RemoteCfg(const core::Context& ctx) {
  if (const RemoteConfigType* record = remoteOnce().TryGet()) return record;
  // The fetch may take minutes of back-off; it runs on a task of its own so
  // that this caller can give up with its context. The task outlives no one
  // who needs it: every later reader waits for the same record.
  static std::once_flag launched;
  std::call_once(launched, [] { std::thread([] { RemoteCfg(); }).detach(); });
  Arrival& a = arrival();
  auto wake = core::AfterFunc(ctx, [&a] {
    { std::lock_guard lock(a.mu); }
    a.cv.notify_all();
  });
  std::unique_lock lock(a.mu);
  a.cv.wait(lock, [&] { return remoteOnce().Ready() || ctx.Done(); });
  lock.unlock();
  wake.Stop();
  if (const RemoteConfigType* record = remoteOnce().TryGet()) return record;
  return core::Fail(*ctx.Err());
}

}  // namespace tavrin::config
