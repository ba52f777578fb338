#include "http/os.h"

namespace tavrin::http::os {

std::string SystemCaPath() {
  // Where Debian keeps the system's hashed CA certificates.
  return "/etc/ssl/certs";
}

long SslOptions() {
  return 0;
}

}  // namespace tavrin::http::os
