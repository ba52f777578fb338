/*
 * Performs HTTP GET requests over libcurl, with name lookup, redirects and the time limit handled
 * here. httpCall checks the URL, builds a Client and hands out the body of a 200 answer, which
 * StringHttpCall reads into a string. Client::Get runs one curl transfer per hop, to an address
 * from Transport::DialAddress, while the curl callbacks fill a Hop. The body is buffered in full
 * before Get returns, so a failure after the headers travels in the Body and surfaces when the
 * reader reaches the end. A Waker cuts curl's wait short when the context ends.
 */
#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include "core/json_stream.h"
#include "core/redact.h"
#include "http/os.h"
#include "http/random.h"
#include "log/log.h"

namespace tavrin::http {

namespace {

// Far above any document the service sends; keeps a runaway body bounded.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// Upper bound of a single wait: the loop in Get looks at the context again at least this often,
// even without a wake-up.
constexpr int kPollMillis = 1000;

void curlInitOnce() {
  // Threads that make their first request at the same time wait here until the one initialisation
  // is finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason phrases of the codes in use; HTTP/2 sends none of its own.
std::string_view statusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// 300 and 304 are left out, so they reach the caller as ordinary responses.
bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Ends the transfer's wait when the request's context ends. The context's
// callback may run on any thread, even after the transfer is gone.
class Waker {
 public:
  void Attach(CURLM* multi) {
    std::lock_guard lock(mu_);
    multi_ = multi;
    // The context may end before this hop's multi handle exists. The remembered wake-up is passed
    // on here, and the first poll then returns at once.
    if (woken_) curl_multi_wakeup(multi_);
  }
  // Has to run before the multi handle is cleaned up. Taking the lock also waits for a Wake that
  // is just using the handle.
  void Detach() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

 private:
  // Guards both fields and is held during curl_multi_wakeup, so that Detach cannot return in the
  // middle of that call.
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  bool woken_ = false;
};

struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 literals in brackets, as URLs write them
  std::string port;
};

// These deleters let unique_ptr free curl's objects on each early return.
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Copies the part because curl allocates the text and wants it back through curl_free. A part that
// is absent or cannot be read comes back as an empty string.
std::string getPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

core::Result<UrlParts> parseUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> handle(curl_url());
  if (CURLUcode rc =
          curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return core::Fail("parse \"" + core::Redact(url) + "\": " + curl_url_strerror(rc));
  UrlParts parts;
  parts.scheme = getPart(handle.get(), CURLUPART_SCHEME);
  parts.host = getPart(handle.get(), CURLUPART_HOST);
  parts.port = getPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return parts;
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port".
core::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return core::Fail("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon separates the port, so "[v6]:443" splits into "[v6]" and "443". An IPv6 address
  // without brackets keeps colons in its host part and is refused below.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    // The host has at least two characters here, since a lone "[" fails the check above.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

// One exchange with a server, redirects not followed.
struct Hop {
  // Stays CURLE_OK until curl reports the end of the transfer or curl_multi_perform fails.
  CURLcode result = CURLE_OK;
  std::string error;  // curl's detail when result != CURLE_OK
  // Decides what a failed transfer becomes: an error from Get, or a response whose body ends in
  // the error.
  bool headersDone = false;
  long status = 0;
  std::string reason;
  std::string body;
  bool tooLarge = false;
  std::string location;  // absolute target of a redirect
};

// curl hands over one header line per call, without a terminating null. Returning anything but the
// full length would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 204 No Content" or "HTTP/2 204": a new response (after a 1xx).
    hop->headersDone = false;
    // Drops the phrase of an earlier 1xx response, which would otherwise stick to a final status
    // line that has none.
    hop->reason.clear();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      // For "HTTP/1.1 204 No Content" the rest is "204 No Content": three characters give 204, and
      // the phrase starts at index 4. For "HTTP/2 204" the rest is too short for a phrase.
      long code = 0;
      auto [end, ec] =
          std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
      if (ec == std::errc()) hop->status = code;
      if (rest.size() > 4) hop->reason = std::string(rest.substr(4));
      while (!hop->reason.empty() && hop->reason.back() == ' ') hop->reason.pop_back();
      (void)end;
    }
  } else if (line.empty() && hop->status >= 200) {
    // A blank line ends a header block, but after a 100 the real response is still to come, so the
    // status must be 200 or above.
    hop->headersDone = true;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  // Taking fewer bytes than offered makes curl stop with a write error. The tooLarge flag lets Get
  // name the real cause instead.
  if (hop->body.size() + n > kMaxBodyBytes) {
    hop->tooLarge = true;
    return 0;
  }
  hop->body.append(data, n);
  return n;
}

core::Error clientTimeout() {
  return core::WithCause(
      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
      core::DeadlineExceeded());
}

}  // namespace

// n must be at least 1, because n - 1 would wrap around at 0; DialAddress rules out an empty list
// before it calls. The lock is needed because all threads share the one engine.
std::size_t RandomIndex(std::size_t n) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

// Hands out the buffered bytes in pieces: 10 bytes read with n = 4 come as 4, 4 and 2. After that
// each call returns the stored error, or 0 for a normal end. A caller should pass a non-zero n, as
// 0 also marks the end.
core::Result<std::size_t> Body::Read(char* out, std::size_t n) {
  if (closed_) return core::Fail(core::FileClosed());
  const std::size_t left = bytes_.size() - pos_;
  if (left == 0) {
    if (tail_) return core::Fail(*tail_);
    return 0;
  }
  const std::size_t take = std::min(n, left);
  std::memcpy(out, bytes_.data() + pos_, take);
  pos_ += take;
  return take;
}

core::Result<void> Body::Close() {
  // Closing sets a flag and can be repeated; later reads fail with FileClosed, even if bytes are
  // left.
  closed_ = true;
  return {};
}

Transport::Transport(std::shared_ptr<Resolver> resolver, std::string caBundle)
    : resolver_(std::move(resolver)), caBundle_(std::move(caBundle)) {}

// Turns "host:port" into "address:port" with a random choice among the resolved addresses. The
// lookup runs under ctx, so it falls under the request's time limit too.
core::Result<std::string> Transport::DialAddress(const core::Context& ctx,
                                                 std::string_view address) const {
  auto split = splitHostPort(address);
  if (!split) return core::Fail(split.error());
  const auto& [host, port] = *split;
  auto addresses = resolver_->LookupHost(ctx, host);
  if (!addresses) return core::Fail(addresses.error());
  if (addresses->empty()) return core::Fail("no IP addresses found for " + host);
  const std::string& picked = (*addresses)[RandomIndex(addresses->size())];
  // A colon means IPv6, which needs brackets to keep the port apart.
  if (picked.find(':') != std::string::npos) return "[" + picked + "]:" + port;
  return picked + ":" + port;
}

std::shared_ptr<Transport> GetTransport(std::shared_ptr<Resolver> resolver, std::string caBundle) {
  return std::make_shared<Transport>(std::move(resolver), std::move(caBundle));
}

Client::Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

core::Result<Response> Client::Get(const core::Context& ctx, const std::string& url) const {
  curlInitOnce();
  // Computed once, before the loop, so the redirects share one time limit instead of starting a
  // new one per hop.
  const auto deadline = core::detail::TimeAfter(timeout_);
  // Not a structured binding: lambdas below capture the context, which clang
  // before 16 does not allow for a binding.
  auto withDeadline = core::WithDeadline(ctx, deadline);
  core::Context& rctx = withDeadline.first;
  core::CancelFunc& cancel = withDeadline.second;
  // Shared with the callback, which keeps the Waker alive if it runs after Get has returned.
  auto waker = std::make_shared<Waker>();
  core::AfterFuncHandle wake = core::AfterFunc(rctx, [waker] { waker->Wake(); });
  struct Finish {
    core::AfterFuncHandle& wake;
    core::CancelFunc& cancel;
    // Runs on each way out of Get. The callback is stopped first, so that the cancel does not set
    // off a needless wake-up.
    ~Finish() {
      wake.Stop();
      cancel();
    }
  } finish{wake, cancel};

  std::string current = url;
  // Names the URL of the current hop, so after a redirect the message shows the target that
  // failed, not the URL first asked for.
  auto fail = [&](core::Error cause) {
    return core::Fail(core::Wrap("Get \"" + core::Redact(current) + "\"", std::move(cause)));
  };
  // The request's own end: the caller's error, else the client's limit.
  auto ended = [&]() -> std::optional<core::Error> {
    // The order matters: rctx also ends when the caller's ctx does, so the client's limit is to
    // blame only if ctx itself has no error.
    if (auto err = ctx.Err()) return *err;
    if (rctx.Done()) return clientTimeout();
    return std::nullopt;
  };

  for (int redirects = 0;; ++redirects) {
    // Runs for redirect targets as well, so they pass the same scheme and host checks as the first
    // URL.
    auto parts = parseUrl(current);
    if (!parts) return fail(parts.error());
    if (parts->scheme != "http" && parts->scheme != "https")
      return fail(core::NewError("unsupported protocol scheme \"" + parts->scheme + "\""));
    if (parts->host.empty()) return fail(core::NewError("no Host in request URL"));

    auto dial = transport_->DialAddress(rctx, parts->host + ":" + parts->port);
    if (!dial) {
      if (auto err = ended()) return fail(*err);
      return fail(core::Wrap("dial tcp", dial.error()));
    }
    // Cuts at the last colon, which leaves the brackets of an IPv6 address in place: "[v6]:443"
    // becomes "[v6]".
    const std::string address = dial->substr(0, dial->rfind(':'));

    // New handles per hop, so no connection or cached name carries over. The multi handle is
    // declared first and therefore destroyed after the easy handle.
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyCleanup> easyHandle(curl_easy_init());
    if (!multi || !easyHandle) return fail(core::NewError("out of memory"));
    CURL* easy = easyHandle.get();
    std::unique_ptr<curl_slist, SlistCleanup> resolve;
    std::string bareHost = parts->host;
    // A bracketed literal is already an address, so curl needs no entry for it. For a name the
    // entry reads host:port:address.
    if (bareHost.front() != '[') {
      // libcurl takes our pick and never resolves by itself.
      resolve.reset(
          curl_slist_append(nullptr, (bareHost + ":" + parts->port + ":" + address).c_str()));
    }
    Hop hop;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - core::Context::Clock::now());
    // curl takes 0 as "no time-out", so a deadline already passed, say -5 ms, becomes 1. The upper
    // bound of 2^30 ms, about 12 days, fits a 32-bit long.
    const long timeoutMs =
        std::max<long>(1, static_cast<long>(std::min<std::int64_t>(remaining.count(), 1LL << 30)));
    curl_easy_setopt(easy, CURLOPT_URL, current.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The loop follows redirects itself, so that each target is parsed and dialled through the
    // transport again.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // Keeps curl from using signals for its time-outs, which would affect the whole process when
    // several threads run requests.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    const std::string& ca = transport_->CaBundle();
    const std::string systemCas = os::SystemCaPath();
    if (!ca.empty()) {
      // CURLOPT_CAINFO replaces curl's default bundle file; the system's
      // certificate directory keeps the usual roots trusted beside it.
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
      if (!systemCas.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, systemCas.c_str());
    }
    if (const long sslOptions = os::SslOptions(); sslOptions != 0)
      curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, sslOptions);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    // Both callbacks run inside curl_multi_perform on this thread, so hop needs no lock.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);

    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
      return fail(core::NewError("cannot start transfer"));
    // From here to Detach the code leaves the loop by break or by its condition, not by return, so
    // the Waker does not keep a pointer to a destroyed handle.
    waker->Attach(multi.get());
    bool done = false;
    while (!done) {
      int running = 0;
      if (CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK) {
        // done stays false on this path, and hop.error becomes the request's error after the loop.
        hop.result = CURLE_FAILED_INIT;
        hop.error = curl_multi_strerror(rc);
        break;
      }
      int pending = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          done = true;
          hop.result = message->data.result;
        }
      }
      // Checked before the wait, so a finished transfer or an ended context does not sit through
      // another poll.
      if (done || rctx.Done()) break;
      // Returns on socket activity, when a curl timer is due, on a wake-up from the Waker, or
      // after kPollMillis.
      curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
    }
    waker->Detach();
    curl_multi_remove_handle(multi.get(), easy);

    // The loop ended early, either because the context ended or because curl_multi_perform failed.
    if (!done) {
      if (auto err = ended()) return fail(*err);
      return fail(core::NewError(hop.error));
    }
    std::optional<core::Error> tail;
    if (hop.result != CURLE_OK) {
      std::optional<core::Error> cause;
      // The context's end goes first, since curl's own error may merely follow from it. curl's
      // timer can also fire shortly before rctx is done, hence the separate time-out case.
      if (auto err = ended())
        cause = *err;
      else if (hop.result == CURLE_OPERATION_TIMEDOUT)
        cause = clientTimeout();
      else if (hop.tooLarge)
        cause = core::NewError("response body too large");
      else
        cause = core::NewError(
            core::Redact(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(hop.result)));
      // A connection that breaks after the headers of a 200 still yields a response: its body
      // delivers the bytes that came and then this error.
      if (!hop.headersDone) return fail(*cause);
      tail = cause;  // the headers came: the body reports it
    }
    if (isRedirect(hop.status)) {
      char* target = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
      // Without a usable Location there is no target, and the 3xx response goes to the caller as
      // it is.
      if (target != nullptr) {
        // redirects counts those already followed, so kMaxRedirects of them are allowed and the
        // next one fails.
        if (redirects >= kMaxRedirects) return fail(core::NewError("stopped after 10 redirects"));
        // Copied because curl owns the text and frees it with the easy handle when this iteration
        // ends.
        current = target;
        continue;
      }
    }
    Response response;
    response.StatusCode = static_cast<int>(hop.status);
    std::string reason = hop.reason.empty() ? std::string(statusText(hop.status)) : hop.reason;
    response.Status = std::to_string(hop.status) + (reason.empty() ? "" : " " + reason);
    response.body = std::make_unique<Body>(std::move(hop.body), std::move(tail));
    return response;
  }
}

Client getHttpClient(const Options& options, std::chrono::nanoseconds timeout) {
  // Zero stands for "not given", so it cannot be used to ask for an immediate or unlimited
  // time-out.
  if (timeout == std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  return Client(GetTransport(GetResolver(options), options.CaBundle), timeout);
}

core::Result<std::unique_ptr<Body>> httpCall(const Options& options, const core::Context& ctx,
                                             const std::string& url,
                                             std::chrono::nanoseconds timeout) {
  // Parsed here as well as in Get, so that a malformed URL is reported as a failure to create the
  // request rather than to call the endpoint.
  if (auto parsed = parseUrl(url); !parsed)
    return core::Fail(core::Wrap("error creating request", parsed.error()));
  auto response = getHttpClient(options, timeout).Get(ctx, url);
  if (!response) return core::Fail(core::Wrap("error calling endpoint", response.error()));
  // Other 2xx codes are errors too: a 204 gives "bad status: 204 (204 No Content)". On success the
  // caller owns the body and has to close it.
  if (response->StatusCode == 200) return std::move(response->body);
  if (auto closed = response->body->Close(); !closed && options.Logger != nullptr)
    log::GetLogger(*options.Logger, "http", "httpCall")
        .Errorf("error closing response body: {}", closed.error().Message());
  return core::Fail(fmt::format("bad status: {} ({})", response->StatusCode, response->Status));
}

namespace detail {

// A failed close is logged and goes no further, so it does not spoil a result already read.
// Without a logger it is dropped.
void closeBody(Body& body, log::Logger* logger) {
  if (auto closed = body.Close(); !closed && logger != nullptr)
    log::Entry(*logger).WithError(closed.error()).Error("error closing response body");
}

core::Result<std::string> readAll(Body& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    // A read error discards the text gathered so far, so callers get the whole body or an error.
    if (!n) return core::Fail(core::Wrap("error reading response body", n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

core::Result<nlohmann::json> decodeFirstValue(Body& body) {
  core::JsonValueScanner scanner(kMaxBodyBytes);
  // Keeps a copy of the bytes read, for the case at the end of input where the scanner cannot tell
  // that a value is complete.
  std::string seen;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (n && *n > 0) {
      scanner.Append(std::string_view(buf, *n));
      seen.append(buf, *n);
    }
    // Asked before the read's error or end is looked at, so a value that is complete in the
    // received bytes counts even if the body ends in an error. What follows the first value is not
    // examined.
    auto next = scanner.Next();
    if (!next) return core::Fail(next.error());
    if (*next) {
      // The false argument turns off exceptions, and invalid input comes back as a discarded value
      // instead.
      auto value = nlohmann::json::parse(**next, nullptr, false);
      if (value.is_discarded()) return core::Fail("invalid JSON value");
      return value;
    }
    if (!n) return core::Fail(n.error());
    if (*n == 0) {
      // A bare number at the very end has no delimiter to close it.
      auto first = seen.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return core::Fail(core::Eof());
      // For a body of 42 the scanner still waits for more digits, and this parse yields the
      // number. A cut-off document such as [1, fails here and becomes "unexpected EOF".
      auto value = nlohmann::json::parse(seen, nullptr, false);
      if (value.is_discarded()) return core::Fail("unexpected EOF");
      return value;
    }
  }
}

}  // namespace detail

core::Result<std::string> StringHttpCall(const Options& options, const core::Context& ctx,
                                         const std::string& url, std::chrono::nanoseconds timeout) {
  auto body = httpCall(options, ctx, url, timeout);
  if (!body) return core::Fail(body.error());
  auto text = detail::readAll(**body);
  // Closed before the result is looked at, so the body is closed whether or not reading succeeded.
  detail::closeBody(**body, options.Logger);
  return text;
}

}  // namespace tavrin::http
