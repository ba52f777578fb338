#include "telemetry/dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tavrin::telemetry {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

core::Error invalid(std::string_view why) {
  return core::NewError(fmt::format("invalid dsn: {}", why));
}

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  return fmt::format("{}://{}{}{}{}/api/{}/envelope/", scheme, host, port.empty() ? "" : ":", port,
                     path, projectId);
}

std::string Dsn::AuthHeader(std::string_view clientName) const {
  std::string header = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}",
                                   clientName, publicKey);
  if (!secretKey.empty()) header += fmt::format(", sentry_secret={}", secretKey);
  return header;
}

core::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return core::Fail(invalid("missing scheme"));
  dsn.scheme = text.substr(0, sep);
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return core::Fail(invalid(fmt::format("unsupported scheme {}", dsn.scheme)));
  }
  std::string_view rest = text.substr(sep + 3);
  // Query and fragment play no part in a DSN.
  rest = rest.substr(0, rest.find_first_of("?#"));

  // The user part ends at the last "@" of the authority, which ends at the
  // first "/": an "@" further on belongs to the path.
  auto at = rest.substr(0, rest.find('/')).rfind('@');
  if (at == std::string_view::npos) return core::Fail(invalid("missing public key"));
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = user.find(':');
  dsn.publicKey = user.substr(0, colon);
  if (colon != std::string_view::npos) dsn.secretKey = user.substr(colon + 1);
  if (dsn.publicKey.empty()) return core::Fail(invalid("empty public key"));

  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Fail(invalid("bad host"));
    dsn.host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::Fail(invalid("bad host"));
      dsn.port = after.substr(1);
    }
  } else {
    // Only an IPv6 host holds colons.
    auto portSep = authority.find(':');
    dsn.host = authority.substr(0, portSep);
    if (portSep != std::string_view::npos) dsn.port = authority.substr(portSep + 1);
  }
  if (dsn.host.empty()) return core::Fail(invalid("empty host"));
  if (!dsn.port.empty() && !allDigits(dsn.port)) return core::Fail(invalid("bad port"));

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return core::Fail(invalid("missing project id"));
  dsn.projectId = path.substr(last + 1);
  dsn.path = path.substr(0, last);
  if (!allDigits(dsn.projectId)) return core::Fail(invalid("project id must be a number"));
  return dsn;
}

}  // namespace tavrin::telemetry
