// The HTTP settings of the test build, as the program makes them of its own
// build settings: its resolvers (the loopback dnsmasq pair) and its CA file.
#pragma once

#include "config/config.h"
#include "http/http.h"

namespace tavrin::test {

inline http::Options BuildHttpOptions(log::Logger* logger = nullptr) {
  return {.Resolvers = http::ParseResolvers(config::BuildResolvers()),
          .CaBundle = config::BuildCaBundle(),
          .Logger = logger};
}

}  // namespace tavrin::test
