#include <curl/curl.h>

#include "http/os.h"

namespace tavrin::http::os {

std::string SystemCaPath() {
  // Schannel checks against the given file only, or the system store without one.
  return {};
}

long SslOptions() {
  // Schannel checks revocation and, by default, fails when the revocation
  // servers cannot be reached, as is common on our users' networks; a
  // certificate known to be revoked still fails.
  return CURLSSLOPT_REVOKE_BEST_EFFORT;
}

}  // namespace tavrin::http::os
