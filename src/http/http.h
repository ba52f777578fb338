// Every outgoing HTTP request of the client: GET only, success only on 200.
//
// Host names never go through the system's resolver: each call builds its
// own resolver over the two servers it is given (UDP port 53, a random one of
// the pair per DNS exchange), its own transport and client, so nothing is
// shared or reused between calls.
//
//   http::Options o{.Resolvers = {"1.1.1.1", "8.8.8.8"}};
//   auto text = http::StringHttpCall(o, ctx, "https://example.test/ip", 0s);
//   if (!text) log(text.error());   // "bad status: 404 (404 Not Found)"
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "log/logger.h"

namespace tavrin::http {

// What every call is made with; the program sets it once from its build.
struct Options {
  // IPv4 addresses of the resolvers for the client's own hosts.
  std::vector<std::string> Resolvers;
  // An extra CA file trusted beside the system's roots; empty for none.
  std::string CaBundle;
  // Where the calls note what they cannot hand back (a body that fails to
  // close); none: not noted.
  log::Logger* Logger = nullptr;
};

// The resolvers of a list as the build spells it: "a.b.c.d,e.f.g.h".
std::vector<std::string> ParseResolvers(std::string_view list);

// A call's limit when it passes 0; covers the whole request.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(5);
// Redirects a client follows before it gives up.
inline constexpr int kMaxRedirects = 10;

class Resolver {
 public:
  // IPv4 addresses of the servers; every exchange goes to port 53 of one.
  explicit Resolver(std::vector<std::string> servers);
  const std::vector<std::string>& Servers() const { return servers_; }

  // The host's IPv4 and IPv6 addresses as text, in no particular order. A
  // numeric host ("127.0.0.1", "::1", "[::1]") is its own answer; a name that
  // does not exist or has no address gives an empty list. Ends with the
  // context's error when ctx ends first.
  core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx,
                                                    std::string_view host) const;

 private:
  std::vector<std::string> servers_;
};

// The resolver over the options' servers.
std::shared_ptr<Resolver> GetResolver(const Options& options);

class Transport {
 public:
  Transport(std::shared_ptr<Resolver> resolver, std::string caBundle);

  // Where to connect for "host:port": one of the host's addresses picked at
  // random, as "a.b.c.d:port" or "[v6]:port". A malformed address returns the
  // splitting error, a host without addresses "no IP addresses found for <host>".
  core::Result<std::string> DialAddress(const core::Context& ctx, std::string_view address) const;

  const std::shared_ptr<Resolver>& GetResolver() const { return resolver_; }
  // An extra CA file trusted beside the system's roots; empty for none.
  const std::string& CaBundle() const { return caBundle_; }

 private:
  std::shared_ptr<Resolver> resolver_;
  std::string caBundle_;
};

std::shared_ptr<Transport> GetTransport(std::shared_ptr<Resolver> resolver, std::string caBundle);

// A response body. The bytes arrived with the response; a transfer that broke
// off after the headers shows up as a read error once they are consumed.
class Body {
 public:
  Body(std::string bytes, std::optional<core::Error> tail = std::nullopt)
      : bytes_(std::move(bytes)), tail_(std::move(tail)) {}
  virtual ~Body() = default;

  // Up to n bytes; 0 at the end, or the error that ended the transfer.
  virtual core::Result<std::size_t> Read(char* out, std::size_t n);
  virtual core::Result<void> Close();

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::optional<core::Error> tail_;
  bool closed_ = false;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "204 No Content", also over HTTP/2
  std::unique_ptr<Body> body;
};

class Client {
 public:
  Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout);

  // GET url, following redirects (at most kMaxRedirects), each hop resolved
  // through the transport. Errors read `Get "<url>": <cause>`, URL redacted.
  core::Result<Response> Get(const core::Context& ctx, const std::string& url) const;

  std::chrono::nanoseconds Timeout() const { return timeout_; }
  const std::shared_ptr<Transport>& GetTransport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

// The client of one call: its own resolver and transport, limit `timeout`
// (0: kDefaultTimeout).
Client getHttpClient(const Options& options, std::chrono::nanoseconds timeout);

// The body of a 200 answer, still open: the caller closes it.
core::Result<std::unique_ptr<Body>> httpCall(const Options& options, const core::Context& ctx,
                                             const std::string& url,
                                             std::chrono::nanoseconds timeout);

core::Result<std::string> StringHttpCall(const Options& options, const core::Context& ctx,
                                         const std::string& url, std::chrono::nanoseconds timeout);

namespace detail {
// Closes a body whose outcome no longer matters, logging a failure.
void closeBody(Body& body, log::Logger* logger);
// Reads to the end; "error reading response body: %w" on failure.
core::Result<std::string> readAll(Body& body);
// The first JSON value of the body; what follows it is not looked at.
core::Result<nlohmann::json> decodeFirstValue(Body& body);
}  // namespace detail

// T is decoded by a function found next to it:
//   core::Result<void> FromJson(const nlohmann::json& value, T& out);
template <class T>
core::Result<T> JsonHttpCall(const Options& options, const core::Context& ctx,
                             const std::string& url, std::chrono::nanoseconds timeout) {
  T record{};
  auto body = httpCall(options, ctx, url, timeout);
  if (!body) return core::Fail(body.error());
  auto value = detail::decodeFirstValue(**body);
  detail::closeBody(**body, options.Logger);
  if (!value) return core::Fail(core::Wrap("error unmarshall response body", value.error()));
  if (auto decoded = FromJson(*value, record); !decoded)
    return core::Fail(core::Wrap("error unmarshall response body", decoded.error()));
  return record;
}

}  // namespace tavrin::http
