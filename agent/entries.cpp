#include "agent/entries.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace tavrin::agent {

namespace {

core::Error malformed(std::string_view kind, std::string_view entry, std::string_view why) {
  return core::NewError(fmt::format("malformed {} entry \"{}\": {}", kind, entry, why));
}

bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

// Characters of a URL path and query that need no quoting anywhere we put them.
bool validPathChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&()*+,;=:@/?%").find(c) != std::string_view::npos;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host", "host:port", "[v6]", "[v6]:port", and a bare IPv6 address when
// `bareV6` is allowed. The host comes back without brackets.
bool splitHostPort(std::string_view text, bool bareV6, std::string& host,
                   std::optional<std::uint16_t>& port) {
  port.reset();
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    if (!IsIpAddress(host) || host.find(':') == std::string::npos) return false;
    auto rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = parsePort(rest.substr(1));
    return port.has_value();
  }
  if (bareV6 && std::count(text.begin(), text.end(), ':') > 1) {
    host = std::string(text);
    return IsIpAddress(host);
  }
  auto colon = text.rfind(':');
  host = std::string(text.substr(0, colon));
  if (colon == std::string_view::npos) return true;
  port = parsePort(text.substr(colon + 1));
  return port.has_value();
}

}  // namespace

std::string UdpServer::HostPort() const {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

bool IsIpAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

core::Result<DohServer> ParseDohEntry(std::string_view entry) {
  constexpr std::string_view kScheme = "https://";
  if (entry.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), entry.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return core::Fail(malformed("DOH", entry, "not an https URL"));
  std::string_view rest = entry.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos)
    return core::Fail(malformed("DOH", entry, "user information is not allowed"));

  DohServer server;
  std::optional<std::uint16_t> port;
  if (!splitHostPort(authority, false, server.host, port))
    return core::Fail(malformed("DOH", entry, "bad host or port"));
  if (!IsIpAddress(server.host) && !validHostName(server.host))
    return core::Fail(malformed("DOH", entry, "bad host name"));
  if (port) server.port = *port;
  if (!std::all_of(path.begin(), path.end(), validPathChar))
    return core::Fail(malformed("DOH", entry, "bad character in the path"));
  server.path = std::string(path);
  return server;
}

core::Result<UdpServer> ParseUdpEntry(std::string_view entry) {
  UdpServer server;
  std::optional<std::uint16_t> port;
  if (!splitHostPort(entry, true, server.address, port))
    return core::Fail(malformed("UDP", entry, "bad address or port"));
  if (!IsIpAddress(server.address)) return core::Fail(malformed("UDP", entry, "not an IP address"));
  if (port) server.port = *port;
  return server;
}

}  // namespace tavrin::agent
