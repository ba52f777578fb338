#include "agent/agent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "agent/dns_query.h"
#include "agent/dnsdist.h"
#include "agent/entries.h"
#include "agent/log.h"
#include "agent/peer.h"
#include "agent/resolv_conf.h"
#include "agent/resolved.h"
#include "core/json_stream.h"
#include "ctl.h"

namespace tavrin::agent {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxEventBytes = 64 * 1024;
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kMaxBackendsPerHost = 4;
constexpr auto kLookupTimeout = 5s;
// Long enough for dnsdist's first health checks (one a second) and a slow
// TLS handshake with a far server.
constexpr auto kProbeWindow = 8s;
constexpr auto kProbeTimeout = 500ms;
constexpr auto kProbeGap = 200ms;
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDnsdistUser = "_dnsdist";

core::Error sysError(std::string_view op, const std::string& what, int err) {
  return core::NewError(fmt::format("{} {}: {}", op, what, std::strerror(err)));
}

std::optional<gid_t> groupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group g{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return g.gr_gid;
}

bool userExists(const char* name) {
  return getpwnam(name) != nullptr;
}

// Sends all of `bytes` unless the peer stops reading for a second.
void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

std::string reply(bool ok, const std::string& err) {
  return ctl::Event{.Name = "start", .Data = json{{"OK", ok}, {"Err", err}}, .Reply = true}.Bytes();
}

struct Connection {
  int fd = -1;
  PeerCredentials peer;
  core::JsonValueScanner scanner{kMaxEventBytes};
};

class Agent {
 public:
  explicit Agent(AgentOptions o)
      : o_(std::move(o)),
        resolvConf_(o_.resolvConf, o_.runtimeDir),
        resolved_(o_.runtimeDir),
        listen_{o_.listenAddress, 53} {}

  int Run();

 private:
  core::Result<void> prepare();
  core::Result<void> listenOn();
  void recover();
  void serve();

  void accept();
  // False when the connection is to be closed.
  bool readFrom(Connection& c);
  void onEvent(Connection& c, const ctl::Event& event, bool& keep);
  core::Result<void> start(const ctl::StartRequest& request, const Interrupt& interrupt);
  core::Result<void> probe(const Interrupt& interrupt);
  core::Result<void> pointResolver();
  // Puts the resolver back and stops dnsdist; logs why.
  void teardown(const std::string& why);
  void closeConnection(int fd);

  std::string statePath() const { return o_.runtimeDir + "/state.json"; }
  std::string configPath() const { return o_.runtimeDir + "/dnsdist.conf"; }
  std::string caPath() const { return o_.runtimeDir + "/ca.pem"; }

  AgentOptions o_;
  ResolvConf resolvConf_;
  ResolvedLink resolved_;
  UdpServer listen_;
  std::optional<gid_t> gid_;
  int sigfd_ = -1;
  int listenFd_ = -1;
  std::map<int, std::unique_ptr<Connection>> conns_;
  int activeFd_ = -1;  // the connection whose configuration runs
  std::unique_ptr<DnsdistProcess> engine_;
  bool stopping_ = false;
};

int Agent::Run() {
  if (auto ready = prepare(); !ready) {
    Log(Level::Error, "{}", ready.error().Message());
    return 1;
  }
  serve();
  if (activeFd_ >= 0) teardown("the agent is stopping");
  for (auto& [fd, c] : conns_) close(fd);
  conns_.clear();
  close(listenFd_);
  unlink(o_.socketPath.c_str());
  Log(Level::Info, "stopped");
  return 0;
}

core::Result<void> Agent::prepare() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigfd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd_ < 0) return core::Fail(sysError("signalfd", "", errno));

  if (mkdir(o_.runtimeDir.c_str(), 0700) != 0 && errno != EEXIST)
    return core::Fail(sysError("mkdir", o_.runtimeDir, errno));
  chmod(o_.runtimeDir.c_str(), 0700);
  recover();

  gid_ = groupId(o_.group);
  if (!gid_)
    Log(Level::Warning, "group \"{}\" does not exist: only root may control the agent", o_.group);
  if (auto listening = listenOn(); !listening) return listening;
  Log(Level::Info, "listening {}", o_.socketPath);
  return {};
}

core::Result<void> Agent::listenOn() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (o_.socketPath.size() >= sizeof addr.sun_path)
    return core::Fail(sysError("listen", o_.socketPath, ENAMETOOLONG));
  std::memcpy(addr.sun_path, o_.socketPath.c_str(), o_.socketPath.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return core::Fail(sysError("socket", o_.socketPath, errno));
  unlink(o_.socketPath.c_str());  // left by an earlier run
  // Nobody may connect before the owner and mode below are in place.
  mode_t old = umask(0177);
  int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0) return core::Fail(sysError("bind", o_.socketPath, errno));
  if (gid_) {
    if (chown(o_.socketPath.c_str(), 0, *gid_) != 0 || chmod(o_.socketPath.c_str(), 0660) != 0)
      return core::Fail(sysError("chown", o_.socketPath, errno));
  }
  if (::listen(listenFd_, 16) != 0) return core::Fail(sysError("listen", o_.socketPath, errno));
  return {};
}

void Agent::recover() {
  // dnsdist of a killed agent: its parent-death signal is gone once it has
  // dropped its privileges.
  if (auto text = ReadWhole(statePath())) {
    json state = json::parse(*text, nullptr, false);
    if (state.is_object() && state.value("pid", 0) > 0) {
      pid_t pid = state.value("pid", 0);
      auto started = ProcessStartTime(pid);
      if (started && *started == state.value("start", 0ULL)) {
        Log(Level::Warning, "stopping dnsdist {} left by an earlier run", pid);
        kill(pid, SIGKILL);
      }
    }
  }
  const bool leftovers = resolvConf_.Saved() || resolved_.Saved();
  if (leftovers) Log(Level::Warning, "an earlier run ended without restoring; restoring now");
  if (auto r = resolvConf_.Restore(); !r) Log(Level::Error, "{}", r.error().Message());
  if (auto r = resolved_.Restore(); !r) Log(Level::Error, "{}", r.error().Message());
  for (const auto& path : {statePath(), configPath(), caPath()}) unlink(path.c_str());
}

void Agent::serve() {
  while (!stopping_) {
    std::vector<pollfd> fds = {{sigfd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (engine_) {
      fds.push_back({engine_->PidFd(), POLLIN, 0});
      fds.push_back({engine_->OutputFd(), POLLIN, 0});
    }
    const std::size_t firstConn = fds.size();
    for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Log(Level::Error, "poll: {}", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (read(sigfd_, &info, sizeof info) == sizeof info)
        Log(Level::Info, "signal {}: stopping", info.ssi_signo);
      stopping_ = true;
      return;
    }
    if (engine_) {
      if (fds[3].revents != 0) engine_->Relay();
      if (fds[2].revents != 0 && engine_->Ended()) {
        engine_->Relay();
        const std::string why = "dnsdist ended (" + engine_->EndText() + ")";
        const int active = activeFd_;
        teardown(why);
        // The client's run ends with its connection.
        if (active >= 0) closeConnection(active);
        continue;
      }
    }
    for (std::size_t i = firstConn; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = conns_.find(fds[i].fd);
      if (it == conns_.end()) continue;
      if (!readFrom(*it->second)) closeConnection(fds[i].fd);
      if (stopping_) return;
    }
    if (fds[1].revents != 0) accept();
  }
}

void Agent::accept() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto peer = ReadPeer(fd);
    if (!peer) {
      Log(Level::Warning, "refused a connection: {}", peer.error().Message());
      close(fd);
      continue;
    }
    if (!MayControl(*peer, gid_)) {
      // Nothing is read from it: closed as it comes.
      Log(Level::Warning, "refused a connection from uid {} (pid {}): neither root nor in group {}",
          peer->uid, peer->pid, o_.group);
      close(fd);
      continue;
    }
    if (conns_.size() >= kMaxConnections) {
      Log(Level::Warning, "refused a connection from uid {}: too many connections", peer->uid);
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = *peer;
    Log(Level::Debug, "connection from uid {} (pid {})", peer->uid, peer->pid);
    conns_.emplace(fd, std::move(c));
  }
}

bool Agent::readFrom(Connection& c) {
  char buf[4096];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  c.scanner.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  for (;;) {
    auto next = c.scanner.Next();
    if (!next) {
      Log(Level::Warning, "bad input from uid {}: {}", c.peer.uid, next.error().Message());
      return false;
    }
    if (!next->has_value()) return true;
    json value = json::parse(**next, nullptr, false);
    auto event = value.is_discarded() ? core::Result<ctl::Event>(core::Fail("malformed json"))
                                      : ctl::DecodeEvent(value);
    if (!event) {
      Log(Level::Warning, "bad input from uid {}: {}", c.peer.uid, event.error().Message());
      return false;
    }
    bool keep = true;
    onEvent(c, *event, keep);
    if (!keep) return false;
  }
}

void Agent::onEvent(Connection& c, const ctl::Event& event, bool& keep) {
  if (event.Reply || event.Name != "start") return;  // nothing else is asked of the agent
  if (activeFd_ == c.fd) {
    sendAll(c.fd, reply(false, "already started on this connection"));
    return;
  }
  if (activeFd_ >= 0) {
    Log(Level::Warning, "refused a start from uid {}: another configuration is active", c.peer.uid);
    sendAll(c.fd, reply(false, "another configuration is active"));
    keep = false;
    return;
  }
  ctl::StartRequest request;
  core::Result<void> started = request.FillFrom(event.Data);
  if (started) {
    Log(Level::Info, "start from uid {}: {} DoH, {} UDP", c.peer.uid, request.DOH.size(),
        request.UDP.size());
    Interrupt interrupt{{{sigfd_, POLLIN, 0}, {c.fd, POLLRDHUP, 0}}};
    started = start(request, interrupt);
  }
  if (!started) {
    Log(Level::Error, "start failed: {}", started.error().Message());
    sendAll(c.fd, reply(false, started.error().Message()));
    keep = false;
    return;
  }
  activeFd_ = c.fd;
  Log(Level::Info, "started: {} answers through DoH", listen_.HostPort());
  sendAll(c.fd, reply(true, ""));
}

core::Result<void> Agent::start(const ctl::StartRequest& request, const Interrupt& interrupt) {
  if (request.DOH.empty()) return core::Fail("no DoH server given");
  if (request.UDP.empty()) return core::Fail("no UDP server given");
  EngineConfig config{.listen = listen_, .doh = {}, .udp = {}, .caStore = {}};
  std::vector<DohServer> doh;
  for (const auto& entry : request.DOH) {
    auto server = ParseDohEntry(entry);
    if (!server) return core::Fail(server.error());
    doh.push_back(*server);
  }
  for (const auto& entry : request.UDP) {
    auto server = ParseUdpEntry(entry);
    if (!server) return core::Fail(server.error());
    config.udp.push_back(*server);
  }

  // The DoH hosts' addresses, through the UDP servers: the system's resolver
  // may be the very one being replaced.
  std::vector<std::string> notFound;
  for (const auto& server : doh) {
    auto addresses = LookupHost(config.udp, server.host, kLookupTimeout, interrupt);
    if (!addresses && core::Is(addresses.error(), Interrupted()))
      return core::Fail(addresses.error());
    if (!addresses || addresses->empty()) {
      notFound.push_back(fmt::format("{} ({})", server.host,
                                     addresses ? "no address" : addresses.error().Message()));
      continue;
    }
    for (std::size_t i = 0; i < addresses->size() && i < kMaxBackendsPerHost; ++i)
      config.doh.push_back({server, (*addresses)[i]});
  }
  for (const auto& missing : notFound)
    Log(Level::Warning, "cannot find the address of {} through the UDP servers", missing);
  if (config.doh.empty())
    return core::Fail(core::NewError(fmt::format("no DoH server reachable: no address found for {}",
                                                 fmt::join(notFound, ", "))));

  if (!o_.caFile.empty()) {
    // dnsdist takes one CA file: the system's roots with the extra CA added.
    auto extra = ReadWhole(o_.caFile);
    if (!extra) return core::Fail(core::Wrap("cannot read the CA file", extra.error()));
    auto system = ReadWhole(kSystemCaBundle);
    std::string bundle = (system ? *system + "\n" : std::string()) + *extra;
    if (auto w = WriteAtomically(caPath(), bundle, 0600); !w) return w;
    config.caStore = caPath();
  }
  if (auto w = WriteAtomically(configPath(), RenderConfig(config), 0600); !w) return w;

  DnsdistProcess::Options run{.binary = o_.dnsdist,
                              .configPath = configPath(),
                              .preload = o_.nodelayLibrary,
                              .user = userExists(kDnsdistUser) ? kDnsdistUser : ""};
  auto engine = DnsdistProcess::Spawn(run);
  if (!engine) return core::Fail(engine.error());
  engine_ = std::move(*engine);
  const pid_t pid = engine_->Pid();
  Log(Level::Info, "dnsdist started (pid {})", pid);
  json state = {{"pid", pid}, {"start", ProcessStartTime(pid).value_or(0)}};
  if (auto w = WriteAtomically(statePath(), state.dump(), 0600); !w) {
    teardown("cannot write the agent's record");
    return w;
  }
  auto done = probe(interrupt);
  if (done) done = pointResolver();
  if (!done) teardown("the start failed");
  return done;
}

core::Result<void> Agent::probe(const Interrupt& interrupt) {
  const auto deadline = Clock::now() + kProbeWindow;
  for (;;) {
    engine_->Relay();
    if (engine_->Ended()) {
      engine_->Relay();
      std::string why = engine_->LastLine().empty() ? engine_->EndText() : engine_->LastLine();
      return core::Fail(core::NewError("dnsdist failed to start: " + why));
    }
    auto answered = Answered(listen_, kProbeName, kProbeTimeout, interrupt);
    if (!answered) return core::Fail(answered.error());
    if (*answered) return {};
    if (Clock::now() >= deadline) return core::Fail("no DoH server reachable");
    // Until the next try: the interrupt, or dnsdist's end, cut it short.
    std::vector<pollfd> fds = interrupt.fds;
    fds.push_back({engine_->PidFd(), POLLIN, 0});
    poll(fds.data(), fds.size(), static_cast<int>(kProbeGap.count()));
    if (interrupt.Fired()) return core::Fail(Interrupted());
  }
}

core::Result<void> Agent::pointResolver() {
  core::Result<void> pointed;
  if (ResolvedLink::InCharge(o_.resolvConf)) {
    Log(Level::Info, "pointing systemd-resolved at {}", o_.listenAddress);
    pointed = resolved_.Apply(o_.listenAddress);
  } else {
    Log(Level::Info, "pointing {} at {}", o_.resolvConf, o_.listenAddress);
    pointed = resolvConf_.Apply(o_.listenAddress);
  }
  if (!pointed)
    return core::Fail(core::Wrap("cannot change the system's resolver", pointed.error()));
  return {};
}

void Agent::teardown(const std::string& why) {
  Log(Level::Info, "{}: restoring the system's resolver and stopping dnsdist", why);
  if (auto r = resolvConf_.Restore(); !r) Log(Level::Error, "{}", r.error().Message());
  if (auto r = resolved_.Restore(); !r) Log(Level::Error, "{}", r.error().Message());
  engine_.reset();  // stops it
  for (const auto& path : {statePath(), configPath(), caPath()}) unlink(path.c_str());
  activeFd_ = -1;
}

void Agent::closeConnection(int fd) {
  if (fd == activeFd_) teardown("the client's connection ended");
  close(fd);
  conns_.erase(fd);
}

}  // namespace

std::string FindNodelayLibrary() {
  constexpr const char* kName = "libtavrin-nodelay.so";
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    if (access((dir + "/" + kName).c_str(), R_OK) == 0) return dir + "/" + kName;
  }
  const std::string installed = std::string(TAVRIN_AGENT_LIBDIR) + "/" + kName;
  if (access(installed.c_str(), R_OK) == 0) return installed;
  return "";
}

int RunAgent(const AgentOptions& options) {
  return Agent(options).Run();
}

}  // namespace tavrin::agent
