// The stand-in service that CTest started for the whole run
// (tests/http/windows_peers.sh): each object clears the answers the one before
// set and reads the service's log from where it stood.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/dev_service.h"

namespace tavrin::test {

namespace {

// The peers' folder, a Linux path as Wine's drive Z: shows it.
const std::string kLog = std::string(TAVRIN_PEERS_DIR) + "/devservice.log";

std::string readLog() {
  std::ifstream in(kLog, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

DevService::DevService() : state_(std::string(TAVRIN_PEERS_DIR) + "/devservice") {
  const std::string log = readLog();
  if (log.find(std::string("listening ") + kBase + "\n") == std::string::npos)
    throw std::runtime_error("devservice is not running: see " + kLog);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(state_, ignored))
    std::filesystem::remove(entry.path(), ignored);
  logStart_ = log.size();
}

std::string DevService::Output() const {
  const std::string log = readLog();
  return logStart_ < log.size() ? log.substr(logStart_) : std::string();
}

}  // namespace tavrin::test
