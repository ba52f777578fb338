// The local stand-in of the service (tools/devservice) on its fixed address:
// the remote configuration, the my-IP endpoint, the update link, the
// DNS-check and URL-check answers. On Linux each object starts one at
// https://127.0.0.9:8443, the test build's homepage host; under Wine, where a
// test cannot start a Linux program, CTest starts one for the whole run at
// https://127.0.0.9:8444 (tests/http/windows_peers.sh), behind the homepage
// host's /client.json, and each object starts from its defaults again.
// Suites using it share the CTest lock "loopback-peers".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tavrin::test {

class DevService {
 public:
#ifdef _WIN32
  static constexpr const char* kBase = "https://127.0.0.9:8444";
#else
  static constexpr const char* kBase = "https://127.0.0.9:8443";
#endif
  DevService();

  // Gives `text` as the answer named `name` from now on ("myip", "update",
  // "update-status", "myip-delay-ms", "client.json", ...).
  void Set(const std::string& name, std::string_view text) const;
  // Requests answered so far whose log line is exactly "METHOD PATH STATUS",
  // such as "GET /update 200".
  std::size_t Count(std::string_view line) const;
  // True once at least n such requests were answered.
  bool WaitForCount(std::string_view line, std::size_t n, std::chrono::milliseconds timeout) const;
  // What it printed since this object was made.
  std::string Output() const;

 private:
  TempDir dir_;
  std::string state_;                      // the folder of answers it reads
  std::unique_ptr<ChildProcess> process_;  // Linux: the one this object started
  std::size_t logStart_ = 0;               // Windows: where this object's part of the log begins
};

}  // namespace tavrin::test
