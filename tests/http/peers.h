// The real peers of the HTTP tests, on loopback only, stopped by PID with the
// test: dnsmasq as the client's two resolvers (127.0.0.2:53 and 127.0.0.3:53,
// the test build's TAVRIN_RESOLVERS) and nginx with TLS and HTTP/2 on port
// 8443 of 127.0.0.1, 127.0.0.9 (the test build's homepage host) and ::1.
//
// Names they answer: tavrin.test and every name below it -> 127.0.0.1;
// v6.test -> ::1 only; every other name under .test does not exist.
// Suites using them share the CTest lock "loopback-peers". On Linux each
// object starts its own (peers_posix.cpp); the Windows suites, under Wine, find them
// already started by CTest and see only what happens from their making on
// (peers_win32.cpp, tests/http/windows_peers.sh).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test {

class DnsPeers {
 public:
  DnsPeers();
  ~DnsPeers();
  // DNS queries each server has logged so far (0: 127.0.0.2, 1: 127.0.0.3).
  std::size_t Queries(int server) const;
  // Queries of both servers for this name.
  std::size_t QueriesFor(std::string_view name) const;
  // dnsmasq's log lines arrive a little after its answers: true once both
  // servers together have logged at least n queries for name.
  bool WaitForQueries(std::string_view name, std::size_t n,
                      std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Nginx {
 public:
  static constexpr int kPort = 8443;
  Nginx();
  ~Nginx();

  // "https://<host>:8443<path>".
  static std::string Url(std::string_view host, std::string_view path);
  // Serves text at /<name> from now on.
  void WriteFile(const std::string& name, const std::string& text) const;
  // Access-log lines so far: "<connection> <protocol> <host> <uri> <status>".
  std::vector<std::string> AccessLog() const;
  // Waits until at least n access-log lines exist.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::test
