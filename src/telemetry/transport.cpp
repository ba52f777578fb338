#include "telemetry/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultRetryAfterSeconds = 60;
// Keeps "now + retry_after" far from overflow whatever the server sends.
constexpr double kMaxRetryAfterSeconds = 365.0 * 24 * 3600;
// Longest Flush() wait; keeps the deadline arithmetic from overflowing.
constexpr std::chrono::hours kMaxFlushWait{24 * 365};
// How long the worker sleeps in curl between checks when nothing happens;
// Close() wakes it sooner through curl_multi_wakeup.
constexpr int kPollMillis = 1000;
// Where Debian keeps the system's hashed CA certificates.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A non-negative number of seconds filling all of `s`: decimals allowed for
// X-Sentry-Rate-Limits, whole numbers only for Retry-After.
std::optional<double> ParseSeconds(std::string_view s, bool allowFraction) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  const char* end = s.data() + s.size();
  double seconds = 0;
  if (allowFraction) {
    auto [ptr, ec] = std::from_chars(s.data(), end, seconds, std::chars_format::fixed);
    if (ec != std::errc() || ptr != end || !std::isfinite(seconds)) return std::nullopt;
  } else {
    unsigned long long whole = 0;
    auto [ptr, ec] = std::from_chars(s.data(), end, whole);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    seconds = static_cast<double>(whole);
  }
  return std::min(seconds, kMaxRetryAfterSeconds);
}

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The rate-limit headers of the final response (earlier ones, such as a
// "100 Continue", are forgotten when the next status line arrives).
struct ResponseHeaders {
  std::string rateLimits;
  std::string retryAfter;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<ResponseHeaders*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    *headers = {};
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const auto name = Trim(line.substr(0, colon));
  const auto value = Trim(line.substr(colon + 1));
  if (EqualsIgnoreCase(name, "X-Sentry-Rate-Limits")) {
    // Repeated fields are one comma-separated list in HTTP.
    if (!headers->rateLimits.empty()) headers->rateLimits += ',';
    headers->rateLimits += value;
  } else if (EqualsIgnoreCase(name, "Retry-After")) {
    headers->retryAfter = value;
  }
  return line.size();
}

// The response body carries nothing we use; without a write function curl
// would print it to stdout.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpTransport::HttpTransport(TransportOptions options) : options_(std::move(options)) {
  GlobalInitOnce();
  // Without a multi handle every envelope is given up; Send() still works.
  multi_ = curl_multi_init();
  worker_ = std::thread(&HttpTransport::run, this);
}

HttpTransport::~HttpTransport() {
  Close();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

bool HttpTransport::Send(OutgoingEnvelope envelope) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || limited(envelope.category, Clock::now()) ||
        queue_.size() >= options_.queueSize) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(envelope));
    ++queuedTotal_;
  }
  cv_.notify_one();
  return true;
}

bool HttpTransport::Flush(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // Only what was accepted so far: later envelopes must not extend the wait.
  const std::uint64_t target = queuedTotal_;
  const auto wait = std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds::zero(),
                                                         kMaxFlushWait);
  return handled_.wait_until(lock, Clock::now() + wait, [&] { return handledTotal_ >= target; });
}

void HttpTransport::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      // Counted as handled so that a waiting Flush() is not left waiting for them.
      dropped_ += queue_.size();
      handledTotal_ += queue_.size();
      queue_.clear();
    }
  }
  cv_.notify_all();
  handled_.notify_all();
  // Sticky: also ends the next curl_multi_poll if the worker is not in one yet.
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (worker_.joinable()) worker_.join();
}

std::uint64_t HttpTransport::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool HttpTransport::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool HttpTransport::limited(const std::string& category, Clock::time_point now) {
  auto active = [&](const std::string& key) {
    const auto it = limits_.find(key);
    return it != limits_.end() && it->second > now;
  };
  return active("") || (!category.empty() && active(category));
}

void HttpTransport::run() {
  for (;;) {
    OutgoingEnvelope envelope;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
      // A limit may have arrived while this envelope waited.
      if (limited(envelope.category, Clock::now())) {
        ++dropped_;
        ++handledTotal_;
        lock.unlock();
        handled_.notify_all();
        continue;
      }
    }
    post(envelope);
    {
      std::lock_guard lock(mu_);
      ++handledTotal_;
    }
    handled_.notify_all();
  }
}

void HttpTransport::post(const OutgoingEnvelope& envelope) {
  auto* multi = static_cast<CURLM*>(multi_);
  if (multi == nullptr) return;
  std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) return;
  CURL* easy = handle.get();

  std::unique_ptr<curl_slist, SlistCleanup> headers;
  for (const std::string& line : {
           std::string("Content-Type: application/x-sentry-envelope"),
           "X-Sentry-Auth: " + options_.authHeader,
           "User-Agent: " + options_.userAgent,
           // curl would ask large bodies (over 1 MB) to wait for "100 Continue": a
           // round trip more, or a second lost on servers that never send it.
           std::string("Expect:"),
       }) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return;
    (void)headers.release();  // `grown` is the same list, extended
    headers.reset(grown);
  }

  // CURLOPT_TIMEOUT_MS 0 would mean "no limit".
  const long timeoutMs = static_cast<long>(
      std::clamp<std::chrono::milliseconds::rep>(options_.sendTimeout.count(), 1, LONG_MAX));
  ResponseHeaders response;
  curl_easy_setopt(easy, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, envelope.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(envelope.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (!options_.caBundle.empty()) {
    // CURLOPT_CAINFO replaces curl's default bundle file; the system's
    // certificate directory keeps the usual roots trusted next to the extra ones.
    curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caBundle.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, kSystemCaPath);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscardBody);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return;
  bool done = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
    if (done || running == 0 || isClosed()) break;
    if (curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, easy);
  // Failed or abandoned requests are given up: no retries, no limits.
  if (!done || result != CURLE_OK) return;

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  updateRateLimits(status, response.rateLimits, response.retryAfter);
}

void HttpTransport::updateRateLimits(long status, const std::string& rateLimits,
                                     const std::string& retryAfter) {
  std::vector<std::pair<std::string, Clock::duration>> found;
  // Quotas: "retry_after:categories:scope[:reason_code[:namespaces]]", comma-separated.
  for (const std::string_view quota : Split(rateLimits, ',')) {
    const auto fields = Split(quota, ':');
    if (fields.size() < 2) continue;
    const auto seconds = ParseSeconds(Trim(fields[0]), true);
    if (!seconds) continue;
    const auto categories = Trim(fields[1]);
    if (categories.empty()) {
      found.emplace_back("", Seconds(*seconds));
      continue;
    }
    for (std::string_view category : Split(categories, ';')) {
      category = Trim(category);
      if (!category.empty()) found.emplace_back(std::string(category), Seconds(*seconds));
    }
  }
  // Retry-After only counts without usable quotas, which take precedence.
  if (found.empty() && status == 429) {
    const auto seconds = ParseSeconds(Trim(retryAfter), false).value_or(kDefaultRetryAfterSeconds);
    found.emplace_back("", Seconds(seconds));
  }
  if (found.empty()) return;

  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (const auto& [category, duration] : found) {
    auto& end = limits_[category];
    end = std::max(end, now + duration);
  }
}

}  // namespace tavrin::telemetry
