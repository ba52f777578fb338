// A Sentry DSN: where and as whom to report.
//
//   scheme://public_key[:secret]@host[:port][/path]/project_id
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::telemetry {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secretKey;  // usually empty
  std::string host;       // IPv6 hosts keep their brackets
  std::string port;       // empty: the scheme's default
  std::string path;       // "" or "/prefix" without a trailing slash
  std::string projectId;

  // {scheme}://{host}[:port]{path}/api/{project_id}/envelope/
  std::string EnvelopeUrl() const;
  // Value of X-Sentry-Auth.
  std::string AuthHeader(std::string_view clientName) const;
};

core::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace tavrin::telemetry
