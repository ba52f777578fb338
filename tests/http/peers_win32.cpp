// The peers as the Windows suites see them: started once by CTest
// (windows_peers.sh) and read through their log files. Each object counts
// only what comes after its making, as a freshly started peer would.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/peers.h"

namespace tavrin::test {

namespace {

using namespace std::chrono_literals;

// The peers' folder, a Linux path as Wine's drive Z: shows it.
const std::string kState = TAVRIN_PEERS_DIR;

std::string readFrom(const std::string& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  const std::string all = out.str();
  return offset < all.size() ? all.substr(offset) : std::string();
}

std::size_t sizeOf(const std::string& path) {
  return readFrom(path, 0).size();
}

std::size_t countLines(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::string dnsLog(int server) {
  return kState + "/dns-" + std::to_string(server) + ".log";
}

}  // namespace

struct DnsPeers::State {
  std::size_t start[2];
};

DnsPeers::DnsPeers() : state_(std::make_unique<State>()) {
  for (int i = 0; i < 2; ++i) {
    if (readFrom(dnsLog(i), 0).find("started, version") == std::string::npos)
      throw std::runtime_error("dnsmasq is not running: see " + dnsLog(i));
    state_->start[i] = sizeOf(dnsLog(i));
  }
}

DnsPeers::~DnsPeers() = default;

std::size_t DnsPeers::Queries(int server) const {
  return countLines(readFrom(dnsLog(server), state_->start[server]), ": query[");
}

std::size_t DnsPeers::QueriesFor(std::string_view name) const {
  const std::string needle = "] " + std::string(name) + " from";
  return countLines(readFrom(dnsLog(0), state_->start[0]), needle) +
         countLines(readFrom(dnsLog(1), state_->start[1]), needle);
}

bool DnsPeers::WaitForQueries(std::string_view name, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    if (QueriesFor(name) >= n) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

struct Nginx::State {
  std::size_t start = 0;
  std::vector<std::string> written;  // removed again with the object
};

Nginx::Nginx() : state_(std::make_unique<State>()) {
  state_->start = sizeOf(kState + "/access.log");
}

// As a freshly started peer would, the next object serves none of this
// one's files (a client.json left behind would hide the stand-in service's).
Nginx::~Nginx() {
  for (const std::string& name : state_->written) std::remove((kState + "/www/" + name).c_str());
}

std::string Nginx::Url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + ":" + std::to_string(kPort) + std::string(path);
}

void Nginx::WriteFile(const std::string& name, const std::string& text) const {
  std::ofstream(kState + "/www/" + name, std::ios::binary) << text;
  state_->written.push_back(name);
}

std::vector<std::string> Nginx::AccessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(readFrom(kState + "/access.log", state_->start));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Nginx::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    if (AccessLog().size() >= n) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tavrin::test
