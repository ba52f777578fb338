// The local stand-in of the service (tools/devservice) on its fixed address,
// https://127.0.0.9:8443, the test build's homepage host: the remote
// configuration, the my-IP endpoint, the update link, the DNS-check and
// URL-check answers. Suites using it share the CTest lock "loopback-peers".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tavrin::test {

class DevService {
 public:
  // "https://127.0.0.9:8443".
  static constexpr const char* kBase = "https://127.0.0.9:8443";
  DevService();

  // Gives `text` as the answer named `name` from now on ("myip", "update",
  // "update-status", "myip-delay-ms", "client.json", ...).
  void Set(const std::string& name, std::string_view text) const;
  // Requests answered so far whose log line is exactly "METHOD PATH STATUS",
  // such as "GET /update 200".
  std::size_t Count(std::string_view line) const;
  // True once at least n such requests were answered.
  bool WaitForCount(std::string_view line, std::size_t n, std::chrono::milliseconds timeout) const;
  std::string Output() const { return process_->Output(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavrin::test
