// The Sentry DSN parser: scheme://public_key[:secret]@host[:port][/path]/project_id
//
// Properties of an accepted DSN: its parts lie where a URL puts them (the
// user part and the host before the first slash, the user part up to the
// host's "@", the port after the first colon of a host that is no IPv6
// literal), digits stand where digits belong, and the DSN written back from
// its parts parses to the same parts.
// Which bytes a host may hold is left to the HTTP client.
#include "telemetry/dsn.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

using tavrin::fuzz::Check;
using tavrin::telemetry::Dsn;

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

std::string written(const Dsn& d) {
  std::string out = d.scheme + "://" + d.publicKey;
  if (!d.secretKey.empty()) out += ":" + d.secretKey;
  out += "@" + d.host;
  if (!d.port.empty()) out += ":" + d.port;
  return out + d.path + "/" + d.projectId;
}

bool same(const Dsn& a, const Dsn& b) {
  return a.scheme == b.scheme && a.publicKey == b.publicKey && a.secretKey == b.secretKey &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.projectId == b.projectId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = tavrin::telemetry::ParseDsn(text);
  if (!dsn) return 0;
  const std::string input(text);

  Check(dsn->scheme == "http" || dsn->scheme == "https", "the scheme is http or https", input);
  Check(!dsn->publicKey.empty() && !has(dsn->publicKey, ":/?#"),
        "the public key is a non-empty part of the user part", input);
  Check(!has(dsn->secretKey, "/?#"), "the secret is part of the user part", input);
  Check(!dsn->host.empty() && !has(dsn->host, "@/?#"), "the host is a non-empty host", input);
  Check(dsn->host.front() == '[' || !has(dsn->host, ":"), "only an IPv6 host holds a colon", input);
  Check(digits(dsn->port), "the port is digits", input);
  Check(!dsn->projectId.empty() && digits(dsn->projectId), "the project id is a number", input);
  Check(dsn->path.empty() || (dsn->path.front() == '/' && !has(dsn->path, "?#")),
        "the path is empty or starts with a slash", input);

  const std::string again = written(*dsn);
  auto reparsed = tavrin::telemetry::ParseDsn(again);
  Check(reparsed.has_value() && same(*dsn, *reparsed),
        "a DSN written from its parts parses to them", [&] { return input + " -> " + again; });

  const std::string url = dsn->EnvelopeUrl();
  Check(url.starts_with(dsn->scheme + "://" + dsn->host) && url.ends_with("/envelope/"),
        "the envelope address is on the DSN's host", url);
  return 0;
}
