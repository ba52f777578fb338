// The server entries of a "start" request, read into what dnsdist needs.
//
//   "https://doh.example/dns-query"  -> DohServer{host "doh.example", port 443, path "/dns-query"}
//   "192.0.2.1:53", "[2001:db8::1]"  -> UdpServer{address, port}
//
// Anything else is refused with the entry quoted, so that a bad remote
// document shows up in the client's error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::agent {

struct DohServer {
  std::string host;  // a host name, or an IP address without brackets
  std::uint16_t port = 443;
  std::string path;  // "/dns-query", with the query part if there is one
};

struct UdpServer {
  std::string address;  // IPv4 or IPv6, no brackets
  std::uint16_t port = 53;

  // "192.0.2.1:53", "[2001:db8::1]:53".
  std::string HostPort() const;
};

// An https URL with a host name or address, an optional port and a path.
core::Result<DohServer> ParseDohEntry(std::string_view entry);
// An IP address with an optional port; host names are refused (nothing could
// resolve them).
core::Result<UdpServer> ParseUdpEntry(std::string_view entry);

// True for a literal IPv4 or IPv6 address (no brackets).
bool IsIpAddress(std::string_view text);

}  // namespace tavrin::agent
