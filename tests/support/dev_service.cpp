#include "support/dev_service.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tavrin::test {

using namespace std::chrono_literals;

DevService::DevService() {
  const std::string pki = TAVRIN_TEST_PKI_DIR;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", TAVRIN_DEVSERVICE_SCRIPT, "--state", dir_.Join("state"), "--cert",
      pki + "/server.pem", "--key", pki + "/server.key"});
  if (!process_->WaitForOutput("listening https://127.0.0.9:8443", 15s))
    throw std::runtime_error("devservice did not start: " + process_->Output());
}

void DevService::Set(const std::string& name, std::string_view text) const {
  // Whole or not at all: the service reads the file at every request.
  const std::string path = dir_.Join("state/" + name);
  {
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (std::rename((path + ".new").c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot rename " + path);
}

std::size_t DevService::Count(std::string_view line) const {
  const std::string out = "\n" + process_->Output();
  const std::string needle = "\n" + std::string(line) + "\n";
  std::size_t n = 0;
  for (std::size_t at = out.find(needle); at != std::string::npos;
       at = out.find(needle, at + needle.size() - 1))
    ++n;
  return n;
}

bool DevService::WaitForCount(std::string_view line, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    if (Count(line) >= n) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tavrin::test
