/*
 * Fetches the remote configuration on a background thread, retrying with growing, randomised
 * waits, and holds the outcome for readers on other threads. The constructor starts the one task;
 * it stores either the document or the final error under the mutex and wakes those blocked in
 * RemoteCfg. A fetch cancelled by the destructor before a document arrives stores neither.
 * Converting the document from JSON, to JSON and to log text is driven by compile-time field
 * tables, so the three forms cover the same members.
 */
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
  // A pointer to member lets one table serve both reading into a mutable record and writing or
  // printing a const one.
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, std::string_view name,
                                      Member Record::*member) {
  return {key, name, member};
}

// Left undefined for other types, so that Described is false for them and the record overloads of
// read and toJson do not apply.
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

// The key belongs to the document and the name to the log text, and they may differ:
// "free_dns_udp" fills FreeDnsBackup and "current_ip_link" fills MyIpEndpoint. Changing a key
// changes what is read and written; changing a name changes only the printed form.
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
  // The fold visits the fields in table order and cannot be stopped early; a visitor that can fail
  // has to skip the remaining fields itself, as readFields does.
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
  // The list is built aside, so a bad item leaves the old one untouched. A null item is a bad
  // item, although null in place of the whole list empties it.
  std::vector<std::string> list;
  for (const json& item : v) {
    if (!item.is_string()) return core::Fail(wrongType(item, field, "string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// Declared ahead because the reader of optional entries below calls it before its definition.
template <Described Record>
core::Result<void> read(const json& v, std::string_view field, Record& out);

core::Result<void> read(const json& v, std::string_view field, std::optional<VersionEntry>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Starting from the present entry keeps the fields the object does not mention. An empty object
  // thus turns an absent entry into a present one with default fields, while null makes it absent.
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
  // Each round walks the whole table but reads only the fields of its own kind, so table order
  // decides only among fields of the same round.
  for (int round = 0; round < 3 && result; ++round) {
    forEachField<Record>([&](const auto& f) {
      using Member = std::remove_cvref_t<decltype(out.*f.member)>;
      // After a failure the remaining visits do nothing: the first error is the one returned, and
      // fields read before it keep their new values.
      if (!result || readingRound<Member> != round) return;
      const json* v = core::FindKey(obj, f.key);
      if (v == nullptr) return;
      // The path starts at the innermost record, not at the document: a wrong amd64 entry for
      // Windows is reported as "OSVersion.amd64".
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

// An absent entry is written as null, which the reader turns back into an absent one.
json toJson(const std::optional<VersionEntry>& e) {
  return e ? toJson(*e) : json(nullptr);
}

template <Described Record>
json toJson(const Record& record) {
  json obj = json::object();
  // Every field is written, empty ones included. The JSON object sorts its keys, so the table's
  // order does not show in the output.
  forEachField<Record>([&](const auto& f) { obj[std::string(f.key)] = toJson(record.*f.member); });
  return obj;
}

template <class Record>
void print(std::string& out, const Record& record) {
  core::RecordPrinter printer(out);
  forEachField<Record>([&](const auto& f) { printer.Field(f.name, record.*f.member); });
}

// The pointer leads into the record itself, so it must not outlive the record or a change to that
// entry.
const VersionEntry* ptr(const std::optional<VersionEntry>& e) {
  return e ? &*e : nullptr;
}

}  // namespace

// A listed architecture gets its own entry or null, without falling back to All: windows with
// amd64 gives null when Amd64 is absent, even if All is set. All answers for the architectures not
// listed, such as arm on windows or 386 on darwin. Android ignores the architecture and never
// gives null; an unknown system does.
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

// On an error, out may already hold some of the new values, since fields are stored as they are
// read.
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

RemoteFetch DefaultRemoteFetch(http::Options options) {
  RemoteFetch fetch;
  fetch.attempt = [options = std::move(options)](const core::Context& parent) {
    // Derived from the caller's context, so an attempt ends at its own limit or with the program,
    // whichever comes first.
    auto [ctx, cancel] = core::WithTimeout(parent, kRemoteAttemptLimit);
    auto record = http::JsonHttpCall<RemoteConfigType>(
        options, ctx, GetStaticConfig().HomepageEndpoint, std::chrono::nanoseconds::zero());
    cancel();
    return record;
  };
  // A steady clock keeps the retry budget unaffected by changes to the system time.
  fetch.now = [] { return std::chrono::steady_clock::now(); };
  fetch.sleep = [](const core::Context& ctx, std::chrono::nanoseconds d) { ctx.WaitFor(d); };
  // Its own engine, for the fetch's one task.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  // The engine is shared because std::function needs a copyable callable and drawing changes the
  // engine's state. Copies of the fetch draw from one sequence without a lock, so they must not
  // run at the same time.
  fetch.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  return fetch;
}

// Returns the document, the context's error once that has ended, or the last attempt's error when
// the next wait would pass the budget.
core::Result<RemoteConfigType> mustGetRemoteConfig(const core::Context& ctx,
                                                   const RemoteFetch& fetch, log::Logger& to) {
  const log::Entry logger = log::GetLogger(to, "config", "mustGetRemoteCfg");
  const auto first = fetch.now();
  std::chrono::nanoseconds base = kRemoteFirstWait;
  for (;;) {
    // Checked on each turn, so a context that ended during the sleep starts no further attempt.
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
    // A random value in [0, 1) gives a factor in [0.5, 1.5), which spreads retries around the
    // base. With a base of 1 s and a draw of 0.25 the wait is 750 ms.
    const double factor = 0.5 + fetch.random();
    const auto wait = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
    // The time used so far and the coming wait both count, so it gives up now rather than sleep
    // past the budget. The duration of the next attempt is not counted, so that one may still end
    // after it.
    if (fetch.now() - first + wait > kRemoteBudget) return core::Fail(record.error());
    fetch.sleep(ctx, wait);
    // Growth follows the base, not the randomised wait, so one short draw does not slow it. The
    // cap applies to the base as well: a single wait can reach almost one and a half times
    // kRemoteMaxWait.
    base = std::min<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(base.count()) * kRemoteWaitFactor)),
        kRemoteMaxWait);
  }
}

RemoteConfig::RemoteConfig(RemoteFetch fetch, log::Logger& logger) : logger_(logger) {
  // The context must be in place before the thread starts, because the task reads it at once. The
  // thread also holds this and the logger, so the logger has to outlive the object.
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
  task_ = std::thread([this, fetch = std::move(fetch)] { this->fetch(fetch); });
}

RemoteConfig::~RemoteConfig() {
  // Cancelling comes first, or the join could last for the rest of the retry budget. The join has
  // to finish before the members go, since the task uses the mutex and the stored outcome.
  cancel_();
  task_.join();
}

void RemoteConfig::fetch(const RemoteFetch& how) {
  auto fetched = mustGetRemoteConfig(ctx_, how, logger_);
  if (fetched) {
    log::GetLogger(logger_, "config", "RemoteCfg")
        .Infof("remote config loaded: {}", core::PlusV(*fetched));
  }
  // Copied under the lock but called after it is released, so the callback may itself call GivenUp
  // or RemoteCfg without deadlock. It runs on the task's thread.
  std::function<void()> givenUp;
  {
    std::lock_guard lock(mu_);
    if (fetched) {
      doc_ = std::move(*fetched);
    } else if (!ctx_.Done()) {
      // Reached only when the fetch failed by itself. After a cancellation nothing is stored, so a
      // blocked reader then waits for its own context to end.
      givenUp_ = fetched.error();
      givenUp = onGivenUp_;
    }
    arrived_.notify_all();
  }
  if (givenUp) givenUp();
}

// Blocks until there is an outcome or ctx ends. The pointer leads into this object and stays valid
// as long as it does; the document is stored once and not changed afterwards, so it can be read
// without the lock.
core::Result<const RemoteConfigType*> RemoteConfig::RemoteCfg(const core::Context& ctx) const {
  // The condition variable knows nothing of contexts, so the end of ctx has to wake it. Taking the
  // mutex briefly before notifying keeps the signal from falling between the waiter's check of ctx
  // and its going to sleep, where it would be lost.
  auto wake = core::AfterFunc(ctx, [this] {
    { std::lock_guard lock(mu_); }
    arrived_.notify_all();
  });
  std::unique_lock lock(mu_);
  arrived_.wait(lock, [&] { return doc_ || givenUp_ || ctx.Done(); });
  core::Result<const RemoteConfigType*> result = core::Fail("no remote config");
  // A document wins over an ended context: a caller whose ctx is already done still gets one that
  // has arrived.
  if (doc_) {
    result = &*doc_;
  } else if (givenUp_) {
    result = core::Fail(*givenUp_);
  } else {
    result = core::Fail(*ctx.Err());
  }
  // Released before Stop, because a callback already running needs this mutex to finish.
  lock.unlock();
  wake.Stop();
  return result;
}

// Empty while the fetch is still trying, after it succeeded and after it was cancelled.
std::optional<core::Error> RemoteConfig::GivenUp() const {
  std::lock_guard lock(mu_);
  return givenUp_;
}

void RemoteConfig::OnGivenUp(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    // Storing fn and checking for the error under one lock means fn is neither missed nor called
    // twice: if the fetch gives up later, its task finds fn; if it already has, fn runs below on
    // the caller's thread. A new registration replaces the previous one.
    onGivenUp_ = fn;
    now = givenUp_.has_value();
  }
  if (now && fn) fn();
}

}  // namespace tavrin::config
