#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/peers.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tavrin::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDnsAddresses[2] = {"127.0.0.2", "127.0.0.3"};

bool canConnect(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

std::size_t countLines(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace

struct DnsPeers::State {
  std::unique_ptr<ChildProcess> servers[2];
};

DnsPeers::DnsPeers() : state_(std::make_unique<State>()) {
  auto& servers_ = state_->servers;
  for (int i = 0; i < 2; ++i) {
    servers_[i] = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts", "--pid-file=", "--user=root", "--bind-interfaces",
        std::string("--listen-address=") + kDnsAddresses[i], "--port=53", "--log-queries",
        "--log-facility=-", "--cache-size=0", "--local=/test/", "--address=/tavrin.test/127.0.0.1",
        "--address=/v6.test/::1"});
    // dnsmasq binds its sockets before it logs that it started.
    if (!servers_[i]->WaitForOutput("started, version", 5s))
      throw std::runtime_error("dnsmasq did not start: " + servers_[i]->Output());
  }
}

DnsPeers::~DnsPeers() = default;

std::size_t DnsPeers::Queries(int server) const {
  return countLines(state_->servers[server]->Output(), ": query[");
}

std::size_t DnsPeers::QueriesFor(std::string_view name) const {
  const auto& servers_ = state_->servers;
  std::string needle = "] " + std::string(name) + " from";
  return countLines(servers_[0]->Output(), needle) + countLines(servers_[1]->Output(), needle);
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
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
};

Nginx::Nginx() : state_(std::make_unique<State>()) {
  const TempDir& dir_ = state_->dir;
  auto& process_ = state_->process;
  const std::string pki = TAVRIN_TEST_PKI_DIR;
  mkdir(dir_.Join("www").c_str(), 0755);
  mkdir(dir_.Join("tmp").c_str(), 0755);
  std::ostringstream conf;
  if (geteuid() == 0) conf << "user root;\n";
  conf << "worker_processes 1;\n"
       << "error_log stderr;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  log_format peer '$connection $server_protocol $host $request_uri $status';\n"
       << "  access_log /dev/stderr peer;\n"
       << "  client_body_temp_path " << dir_.Join("tmp/body") << ";\n"
       << "  proxy_temp_path " << dir_.Join("tmp/proxy") << ";\n"
       << "  fastcgi_temp_path " << dir_.Join("tmp/fastcgi") << ";\n"
       << "  uwsgi_temp_path " << dir_.Join("tmp/uwsgi") << ";\n"
       << "  scgi_temp_path " << dir_.Join("tmp/scgi") << ";\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << kPort << " ssl http2;\n"
       << "    listen 127.0.0.9:" << kPort << " ssl http2;\n"
       << "    listen [::1]:" << kPort << " ssl http2;\n"
       << "    ssl_certificate " << pki << "/server.pem;\n"
       << "    ssl_certificate_key " << pki << "/server.key;\n"
       << "    root " << dir_.Join("www") << ";\n"
       << "    location = /ok { default_type text/plain; return 200 'hello'; }\n"
       << "    location = /empty { return 204; }\n"
       << "    location = /missing { return 404; }\n"
       << "    location = /hop { return 302 https://target.tavrin.test:" << kPort << "/ok; }\n"
       << "    location = /loop { return 302 /loop; }\n"
       << "  }\n"
       << "}\n";
  std::ofstream(dir_.Join("nginx.conf")) << conf.str();
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/sbin/nginx", "-p", dir_.Path(), "-c", dir_.Join("nginx.conf"), "-e", "stderr", "-g",
      "daemon off; pid " + dir_.Join("nginx.pid") + ";"});
  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    if (canConnect("127.0.0.1", kPort)) break;
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("nginx did not start: " + process_->Output());
    std::this_thread::sleep_for(20ms);
  }
}

Nginx::~Nginx() = default;

std::string Nginx::Url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + ":" + std::to_string(kPort) + std::string(path);
}

void Nginx::WriteFile(const std::string& name, const std::string& text) const {
  std::ofstream(state_->dir.Join("www/" + name)) << text;
}

std::vector<std::string> Nginx::AccessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(state_->process->Output());
  for (std::string line; std::getline(in, line);) {
    if (line.find(" HTTP/") != std::string::npos && line.find('[') == std::string::npos)
      lines.push_back(line);
  }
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
