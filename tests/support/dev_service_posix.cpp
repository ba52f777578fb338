// A stand-in service of its own for each object.
#include <stdexcept>

#include "support/dev_service.h"

namespace tavrin::test {

using namespace std::chrono_literals;

DevService::DevService() : state_(dir_.Join("state")) {
  const std::string pki = TAVRIN_TEST_PKI_DIR;
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", TAVRIN_DEVSERVICE_SCRIPT, "--state", state_,
                               "--cert", pki + "/server.pem", "--key", pki + "/server.key"});
  if (!process_->WaitForOutput("listening https://127.0.0.9:8443", 15s))
    throw std::runtime_error("devservice did not start: " + process_->Output());
}

std::string DevService::Output() const {
  return process_->Output();
}

}  // namespace tavrin::test
