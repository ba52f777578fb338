#include "agent/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "agent/dns_query.h"
#include "agent/dnsdist.h"
#include "agent/entries.h"
#include "agent/log.h"
#include "agent/peer.h"
#include "agent/resolv_conf.h"
#include "agent/resolved.h"
#include "agent/resolver_setting.h"
#include "core/file.h"
#include "core/json_stream.h"
#include "ctl.h"

namespace tavrin::agent {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace file = core::file;

constexpr std::size_t kMaxEventBytes = 64 * 1024;
constexpr std::size_t kMaxConnections = 32;
// Any one user but root: the rest stay free for the others.
constexpr std::size_t kMaxConnectionsPerUser = 8;
// A connection that has sent no whole "start" by then is closed.
constexpr auto kIdleLimit = 5s;
constexpr std::size_t kMaxBackendsPerHost = 4;
// All the DoH hosts' lookups of one start, together.
constexpr auto kLookupWindow = 4s;
// Long enough for dnsdist's first health checks (one a second) and a slow
// TLS handshake with a far server.
constexpr auto kProbeWindow = 8s;
constexpr auto kProbeTimeout = 500ms;
constexpr auto kProbeGap = 200ms;
// While a configuration runs: a query dnsdist answers itself, this often;
// this many unanswered in a row end the configuration.
constexpr auto kAliveEvery = 2s;
constexpr auto kAliveTimeout = 1s;
constexpr int kAliveMisses = 2;
// The main loop's longest sleep: the timers above are checked this often.
constexpr int kTickMs = 100;
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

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

bool userExists(const std::string& name) {
  return !name.empty() && getpwnam(name.c_str()) != nullptr;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder when it is missing; refuses it unless it is a real folder
// (not a link), root's, and closed to everyone else: what lies in it is
// trusted at the next start. Held by its descriptor from here on, so that a
// link put in its place later leads nowhere.
core::Result<file::Folder> privateFolder(const std::string& path) {
  auto folder = file::Folder::Open(path, /*make=*/true);
  if (!folder && !core::Is(folder.error(), file::NotAFolder())) return folder;
  auto owner = folder ? folder->Stat() : core::Result<file::Folder::Owner>();
  if (!folder || !owner || owner->uid != 0 || owner->mode != 0700)
    return core::Fail(
        core::NewError(fmt::format("{} must be a folder of root's with mode 0700; refused", path)));
  return folder;
}

std::string reply(bool ok, const std::string& err) {
  return ctl::Event{.Name = "start", .Data = json{{"OK", ok}, {"Err", err}}, .Reply = true}.Bytes();
}

struct Connection {
  int fd = -1;
  PeerCredentials peer;
  core::JsonValueScanner scanner{kMaxEventBytes};
  Clock::time_point opened = Clock::now();
  bool started = false;       // it has sent its "start"
  bool repeatLogged = false;  // a repeated "start" was logged
  bool ended = false;         // gone while its start ran; closed when that ends
};

class Agent {
 public:
  explicit Agent(AgentOptions o)
      : o_(std::move(o)),
        resolvConf_(o_.resolvConf, state_),
        resolved_(runtime_, o_.resolvedLink),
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
  bool onEvent(Connection& c, const ctl::Event& event);
  // Sends without waiting; false when the peer's queue is full (it is then
  // to be closed) or gone.
  bool sendNow(Connection& c, const std::string& bytes);
  void dropConnection(int fd);
  void closeConnection(int fd);
  void closeIdle();

  // The start on the starter thread, and its end on the main loop.
  void starterLoop();
  void finishStart();
  core::Result<void> start(const ctl::StartRequest& request, const Interrupt& interrupt,
                           std::unique_ptr<DnsdistProcess>& engine, ResolverSetting*& way);
  core::Result<void> probe(DnsdistProcess& engine, const Interrupt& interrupt);
  core::Result<void> pointResolver(ResolverSetting*& way);
  // Every way there is: each one's record is undone, whichever way was taken.
  std::array<ResolverSetting*, 2> ways() { return {&resolvConf_, &resolved_}; }
  // Puts the resolver back and stops dnsdist.
  void undo(std::unique_ptr<DnsdistProcess>& engine);
  // undo() for the active configuration; logs why.
  void teardown(const std::string& why);
  // teardown() and the client's connection closed: its run ends.
  void endConfiguration(const std::string& why);

  // While a configuration runs: is it still in force?
  void startWatching();
  void stopWatching();
  void onWatchedEvent();
  void checkAlive();
  void onAliveAnswer();
  void onDnsdistOutput();

  // In the runtime folder.
  static constexpr const char* kStateFile = "state.json";
  static constexpr const char* kConfigFile = "dnsdist.conf";
  static constexpr const char* kCaFile = "ca.pem";
  static constexpr const char* kLockFile = "lock";

  AgentOptions o_;
  // Both folders are opened once, checked, and reached only through their
  // descriptors afterwards.
  file::Folder runtime_, state_;
  ResolvConf resolvConf_;
  ResolvedLink resolved_;
  UdpServer listen_;
  std::optional<gid_t> gid_;
  int sigfd_ = -1;
  int listenFd_ = -1;
  int lockFd_ = -1;
  std::map<int, std::unique_ptr<Connection>> conns_;
  bool stopping_ = false;

  // The active configuration.
  int activeFd_ = -1;
  std::unique_ptr<DnsdistProcess> engine_;
  ResolverSetting* way_ = nullptr;  // how the resolver points at dnsdist
  bool dohUp_ = true;
  int inotifyFd_ = -1;
  int aliveFd_ = -1;
  std::uint16_t aliveId_ = 0;
  bool aliveWaiting_ = false;
  int aliveMisses_ = 0;
  Clock::time_point aliveNext_, aliveSent_;
  std::mt19937 random_{std::random_device{}()};

  // The start that runs. The main loop hands it over under mu_ and learns of
  // its end through doneFd_; cancelFd_ cuts its waits short.
  struct Job {
    ctl::StartRequest request;
    int fd = -1;
  };
  std::thread starter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Job> job_;
  bool quit_ = false;
  std::optional<core::Result<void>> outcome_;
  std::unique_ptr<DnsdistProcess> startedEngine_;
  ResolverSetting* startedWay_ = nullptr;
  int startingFd_ = -1;
  int cancelFd_ = -1;
  int doneFd_ = -1;
};

int Agent::Run() {
  if (auto ready = prepare(); !ready) {
    Log(Level::Error, "{}", ready.error().Message());
    return 1;
  }
  starter_ = std::thread([this] { starterLoop(); });
  serve();
  if (startingFd_ >= 0) {
    // Its waits end at once; dnsdist's stop takes a few seconds at most.
    eventfd_write(cancelFd_, 1);
    pollfd p{doneFd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    finishStart();
  }
  if (activeFd_ >= 0) teardown("the agent is stopping");
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  starter_.join();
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
  cancelFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  doneFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd_ < 0 || doneFd_ < 0) return core::Fail(sysError("eventfd", "", errno));

  for (auto [path, folder] : {std::pair{&o_.runtimeDir, &runtime_}, {&o_.stateDir, &state_}}) {
    auto opened = privateFolder(*path);
    if (!opened) return core::Fail(opened.error());
    *folder = std::move(*opened);
  }
  // A second agent would take the first one's change for a leftover.
  auto lock = runtime_.OpenFile(kLockFile, O_RDWR | O_CREAT, 0600);
  if (!lock) return core::Fail(lock.error());
  lockFd_ = *lock;
  const std::string lockPath = runtime_.PathOf(kLockFile);
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return core::Fail(
          core::NewError(fmt::format("another tavrin-agent is running (it holds {})", lockPath)));
    return core::Fail(sysError("flock", lockPath, errno));
  }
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
    // Through a descriptor of the socket file just made: a link put in its
    // place would not be followed.
    int fd = open(o_.socketPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return core::Fail(sysError("open", o_.socketPath, errno));
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
              fchownat(fd, "", 0, *gid_, AT_EMPTY_PATH) == 0 &&
              chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), 0660) == 0;
    int err = errno;
    close(fd);
    if (!ok) return core::Fail(sysError("chown", o_.socketPath, err));
  }
  if (::listen(listenFd_, 16) != 0) return core::Fail(sysError("listen", o_.socketPath, errno));
  return {};
}

void Agent::recover() {
  // dnsdist of a killed agent: its parent-death signal is gone once it has
  // dropped its privileges.
  if (auto text = runtime_.ReadWhole(kStateFile)) {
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
  bool leftovers = false;
  for (ResolverSetting* way : ways()) leftovers = leftovers || way->Saved();
  if (leftovers) Log(Level::Warning, "an earlier run ended without restoring; restoring now");
  for (ResolverSetting* way : ways()) {
    if (auto r = way->Restore(); !r) Log(Level::Error, "{}", r.error().Message());
  }
  for (const char* name : {kStateFile, kConfigFile, kCaFile}) (void)runtime_.Remove(name);
}

void Agent::serve() {
  while (!stopping_) {
    enum { kSignal, kListen, kDone, kFixed };
    std::vector<pollfd> fds = {{sigfd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {doneFd_, POLLIN, 0}};
    int pidAt = -1, outputAt = -1, inotifyAt = -1, aliveAt = -1;
    auto add = [&](int fd) {
      fds.push_back({fd, POLLIN, 0});
      return static_cast<int>(fds.size() - 1);
    };
    if (engine_) {
      pidAt = add(engine_->PidFd());
      outputAt = add(engine_->OutputFd());
    }
    if (inotifyFd_ >= 0) inotifyAt = add(inotifyFd_);
    if (aliveFd_ >= 0) aliveAt = add(aliveFd_);
    const std::size_t firstConn = fds.size();
    for (auto& [fd, c] : conns_) {
      // One whose start runs and that has gone is left to the starter.
      if (!c->ended) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
    }
    if (poll(fds.data(), fds.size(), kTickMs) < 0) {
      if (errno == EINTR) continue;
      Log(Level::Error, "poll: {}", std::strerror(errno));
      return;
    }
    if (fds[kSignal].revents != 0) {
      signalfd_siginfo info{};
      if (read(sigfd_, &info, sizeof info) == sizeof info)
        Log(Level::Info, "signal {}: stopping", info.ssi_signo);
      stopping_ = true;
      return;
    }
    // The engine as it was when poll began: a start that ends just now
    // brings one whose descriptors are not in this round.
    if (engine_ && pidAt >= 0) {
      if (fds[outputAt].revents != 0) onDnsdistOutput();
      if (fds[pidAt].revents != 0 && engine_->Ended()) {
        engine_->Relay();
        endConfiguration("dnsdist ended (" + engine_->EndText() + ")");
        continue;
      }
    }
    if (fds[kDone].revents != 0) finishStart();
    if (inotifyAt >= 0 && fds[inotifyAt].revents != 0) onWatchedEvent();
    if (aliveAt >= 0 && fds[aliveAt].revents != 0) onAliveAnswer();
    for (std::size_t i = firstConn; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = conns_.find(fds[i].fd);
      if (it == conns_.end()) continue;
      if (!readFrom(*it->second)) dropConnection(fds[i].fd);
    }
    if (fds[kListen].revents != 0) accept();
    closeIdle();
    checkAlive();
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
    if (peer->uid != 0) {
      std::size_t mine = 0;
      for (auto& [_, c] : conns_) mine += c->peer.uid == peer->uid ? 1 : 0;
      if (mine >= kMaxConnectionsPerUser || conns_.size() >= kMaxConnections) {
        Log(Level::Warning, "refused a connection from uid {}: too many connections", peer->uid);
        close(fd);
        continue;
      }
    } else if (conns_.size() >= kMaxConnections) {
      // Root is never turned away: the oldest connection that has asked for
      // nothing yet makes room.
      Connection* oldest = nullptr;
      for (auto& [_, c] : conns_) {
        if (!c->started && (oldest == nullptr || c->opened < oldest->opened)) oldest = c.get();
      }
      if (oldest == nullptr) {
        close(fd);
        continue;
      }
      Log(Level::Warning, "closed a waiting connection from uid {} to make room for root",
          oldest->peer.uid);
      closeConnection(oldest->fd);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = *peer;
    Log(Level::Debug, "connection from uid {} (pid {})", peer->uid, peer->pid);
    conns_.emplace(fd, std::move(c));
  }
}

void Agent::closeIdle() {
  const auto now = Clock::now();
  std::vector<int> idle;
  for (auto& [fd, c] : conns_) {
    if (!c->started && now - c->opened > kIdleLimit) idle.push_back(fd);
  }
  for (int fd : idle) {
    Log(Level::Warning, "closed a connection from uid {}: no \"start\" within {} s",
        conns_[fd]->peer.uid, std::chrono::seconds(kIdleLimit).count());
    closeConnection(fd);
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
    if (!onEvent(c, *event)) return false;
  }
}

bool Agent::sendNow(Connection& c, const std::string& bytes) {
  ssize_t n;
  do {
    n = send(c.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(bytes.size())) return true;
  Log(Level::Warning, "closing the connection from uid {}: its replies back up", c.peer.uid);
  return false;
}

bool Agent::onEvent(Connection& c, const ctl::Event& event) {
  if (event.Reply || event.Name != "start") return true;  // nothing else is asked of the agent
  if (c.started) {
    // One start per connection; the rest cost nothing, not even a reply.
    if (!c.repeatLogged)
      Log(Level::Warning, "ignored a repeated start from uid {} (and any after it)", c.peer.uid);
    c.repeatLogged = true;
    return true;
  }
  c.started = true;
  if (activeFd_ >= 0 || startingFd_ >= 0) {
    Log(Level::Warning, "refused a start from uid {}: another configuration is active", c.peer.uid);
    sendNow(c, reply(false, "another configuration is active"));
    return false;
  }
  ctl::StartRequest request;
  if (auto filled = request.FillFrom(event.Data); !filled) {
    Log(Level::Error, "start failed: {}", filled.error().Message());
    sendNow(c, reply(false, filled.error().Message()));
    return false;
  }
  Log(Level::Info, "start from uid {}: {} DoH, {} UDP", c.peer.uid, request.DOH.size(),
      request.UDP.size());
  eventfd_t stale;
  eventfd_read(cancelFd_, &stale);  // a cancel meant for an earlier start
  startingFd_ = c.fd;
  {
    std::lock_guard lock(mu_);
    job_ = Job{std::move(request), c.fd};
  }
  cv_.notify_all();
  return true;
}

void Agent::dropConnection(int fd) {
  if (fd == startingFd_) {
    // The starter polls it: closed once the start has ended, which it now does.
    conns_[fd]->ended = true;
    eventfd_write(cancelFd_, 1);
    return;
  }
  closeConnection(fd);
}

void Agent::closeConnection(int fd) {
  if (fd == activeFd_) teardown("the client's connection ended");
  close(fd);
  conns_.erase(fd);
}

void Agent::starterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || job_.has_value(); });
    if (quit_) return;
    Job job = std::move(*job_);
    job_.reset();
    lock.unlock();
    Interrupt interrupt{{{cancelFd_, POLLIN, 0}, {job.fd, POLLRDHUP, 0}}};
    std::unique_ptr<DnsdistProcess> engine;
    ResolverSetting* way = nullptr;
    auto done = start(job.request, interrupt, engine, way);
    if (!done) undo(engine);
    lock.lock();
    outcome_ = done;
    startedEngine_ = std::move(engine);
    startedWay_ = way;
    eventfd_write(doneFd_, 1);
  }
}

void Agent::finishStart() {
  eventfd_t count;
  if (eventfd_read(doneFd_, &count) != 0 || startingFd_ < 0) return;
  core::Result<void> outcome;
  {
    std::lock_guard lock(mu_);
    outcome = *outcome_;
    outcome_.reset();
    engine_ = std::move(startedEngine_);
    way_ = startedWay_;
  }
  const int fd = startingFd_;
  startingFd_ = -1;
  Connection& c = *conns_.at(fd);
  if (!outcome) {
    Log(Level::Error, "start failed: {}", outcome.error().Message());
    if (!c.ended) sendNow(c, reply(false, outcome.error().Message()));
    closeConnection(fd);
    return;
  }
  activeFd_ = fd;
  dohUp_ = true;  // the probe was answered through DoH
  if (c.ended || stopping_) {
    closeConnection(fd);
    return;
  }
  Log(Level::Info, "started: {} answers through DoH", listen_.HostPort());
  if (!sendNow(c, reply(true, ""))) {
    closeConnection(fd);
    return;
  }
  startWatching();
}

core::Result<void> Agent::start(const ctl::StartRequest& request, const Interrupt& interrupt,
                                std::unique_ptr<DnsdistProcess>& engine, ResolverSetting*& way) {
  if (request.DOH.empty()) return core::Fail("no DoH server given");
  if (request.UDP.empty()) return core::Fail("no UDP server given");
  if (request.DOH.size() > kMaxDohServers)
    return core::Fail(core::NewError(fmt::format("too many DoH servers: {} given, at most {}",
                                                 request.DOH.size(), kMaxDohServers)));
  if (request.UDP.size() > kMaxUdpServers)
    return core::Fail(core::NewError(fmt::format("too many UDP servers: {} given, at most {}",
                                                 request.UDP.size(), kMaxUdpServers)));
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
  if (!userExists(o_.dnsdistUser))
    return core::Fail(core::NewError(
        fmt::format("the user {} does not exist: dnsdist is never run as root", o_.dnsdistUser)));

  // The DoH hosts' addresses, through the UDP servers: the system's resolver
  // may be the very one being replaced.
  std::vector<std::string> hosts;
  for (const auto& server : doh) hosts.push_back(server.host);
  auto found = LookupHosts(config.udp, hosts, Clock::now() + kLookupWindow, interrupt);
  std::vector<std::string> notFound;
  for (std::size_t i = 0; i < doh.size(); ++i) {
    const auto& addresses = found[i];
    if (!addresses && core::Is(addresses.error(), Interrupted()))
      return core::Fail(addresses.error());
    if (!addresses || addresses->empty()) {
      notFound.push_back(fmt::format("{} ({})", doh[i].host,
                                     addresses ? "no address" : addresses.error().Message()));
      continue;
    }
    for (std::size_t k = 0; k < addresses->size() && k < kMaxBackendsPerHost; ++k)
      config.doh.push_back({doh[i], (*addresses)[k]});
  }
  for (const auto& missing : notFound)
    Log(Level::Warning, "cannot find the address of {} through the UDP servers", missing);
  if (config.doh.empty())
    return core::Fail(core::NewError(fmt::format("no DoH server reachable: no address found for {}",
                                                 fmt::join(notFound, ", "))));

  if (!o_.caFile.empty()) {
    // dnsdist takes one CA file: the system's roots with the extra CA added.
    auto extra = file::ReadWhole(o_.caFile);
    if (!extra) return core::Fail(core::Wrap("cannot read the CA file", extra.error()));
    auto system = file::ReadWhole(kSystemCaBundle);
    std::string bundle = (system ? *system + "\n" : std::string()) + *extra;
    if (auto w = runtime_.Replace(kCaFile, bundle, RecordOptions()); !w) return w;
    config.caStore = DnsdistProcess::InFolder(kCaFile);
  }
  if (auto w = runtime_.Replace(kConfigFile, RenderConfig(config), RecordOptions()); !w) return w;

  // dnsdist reads both through the runtime folder's descriptor too.
  DnsdistProcess::Options run{.binary = o_.dnsdist,
                              .folderFd = runtime_.Fd(),
                              .configPath = DnsdistProcess::InFolder(kConfigFile),
                              .preload = o_.nodelayLibrary,
                              .user = o_.dnsdistUser};
  auto spawned = DnsdistProcess::Spawn(run);
  if (!spawned) return core::Fail(spawned.error());
  engine = std::move(*spawned);
  const pid_t pid = engine->Pid();
  Log(Level::Info, "dnsdist started (pid {})", pid);
  json state = {{"pid", pid}, {"start", ProcessStartTime(pid).value_or(0)}};
  if (auto w = runtime_.Replace(kStateFile, state.dump(), RecordOptions()); !w) return w;
  if (auto done = probe(*engine, interrupt); !done) return done;
  if (interrupt.Fired()) return core::Fail(Interrupted());
  return pointResolver(way);
}

core::Result<void> Agent::probe(DnsdistProcess& engine, const Interrupt& interrupt) {
  const auto deadline = Clock::now() + kProbeWindow;
  for (;;) {
    engine.Relay();
    if (engine.Ended()) {
      engine.Relay();
      std::string why = engine.LastLine().empty() ? engine.EndText() : engine.LastLine();
      return core::Fail(core::NewError("dnsdist failed to start: " + why));
    }
    auto answered = Answered(listen_, kProbeName, kProbeTimeout, interrupt);
    if (!answered) return core::Fail(answered.error());
    if (*answered) return {};
    if (Clock::now() >= deadline) return core::Fail("no DoH server reachable");
    // Until the next try: the interrupt, or dnsdist's end, cut it short.
    std::vector<pollfd> fds = interrupt.fds;
    fds.push_back({engine.PidFd(), POLLIN, 0});
    poll(fds.data(), fds.size(), static_cast<int>(kProbeGap.count()));
    if (interrupt.Fired()) return core::Fail(Interrupted());
  }
}

core::Result<void> Agent::pointResolver(ResolverSetting*& way) {
  // resolved only where programs ask it, through its stub; else the file.
  way = ResolvedLink::InCharge(o_.resolvConf) ? static_cast<ResolverSetting*>(&resolved_)
                                              : &resolvConf_;
  Log(Level::Info, "pointing {} at {}", way->What(), o_.listenAddress);
  if (auto pointed = way->Apply(o_.listenAddress); !pointed)
    return core::Fail(core::Wrap("cannot change the system's resolver", pointed.error()));
  return {};
}

void Agent::undo(std::unique_ptr<DnsdistProcess>& engine) {
  for (ResolverSetting* way : ways()) {
    if (auto r = way->Restore(); !r) Log(Level::Error, "{}", r.error().Message());
  }
  // dnsdist has read its files; its record goes only once it has stopped.
  for (const char* name : {kConfigFile, kCaFile}) (void)runtime_.Remove(name);
  engine.reset();  // stops it
  (void)runtime_.Remove(kStateFile);
}

void Agent::teardown(const std::string& why) {
  Log(Level::Info, "{}: restoring the system's resolver and stopping dnsdist", why);
  stopWatching();
  undo(engine_);
  way_ = nullptr;
  activeFd_ = -1;
}

void Agent::endConfiguration(const std::string& why) {
  const int active = activeFd_;
  Log(Level::Warning, "protection lost: {}", why);
  teardown(why);
  // The client's run ends with its connection.
  if (active >= 0 && conns_.contains(active)) closeConnection(active);
}

void Agent::startWatching() {
  const std::string watched = way_ != nullptr ? way_->Watched() : "";
  if (!watched.empty()) {
    // The folder too: resolv.conf is often replaced by a rename.
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ >= 0) {
      inotify_add_watch(inotifyFd_, folderOf(watched).c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE);
      inotify_add_watch(inotifyFd_, watched.c_str(),
                        IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
    } else {
      Log(Level::Warning, "inotify: {}", std::strerror(errno));
    }
  }
  aliveFd_ = socket(listen_.address.find(':') == std::string::npos ? AF_INET : AF_INET6,
                    SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (listen_.address.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(listen_.port);
    inet_pton(AF_INET, listen_.address.c_str(), &v4->sin_addr);
    toLen = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(listen_.port);
    inet_pton(AF_INET6, listen_.address.c_str(), &v6->sin6_addr);
    toLen = sizeof *v6;
  }
  if (aliveFd_ >= 0 && connect(aliveFd_, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
    Log(Level::Warning, "cannot check dnsdist: {}", std::strerror(errno));
    close(aliveFd_);
    aliveFd_ = -1;
  }
  aliveWaiting_ = false;
  aliveMisses_ = 0;
  aliveNext_ = Clock::now() + kAliveEvery;
  // A change made before the watch began.
  if (!watched.empty()) onWatchedEvent();
}

void Agent::stopWatching() {
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (aliveFd_ >= 0) close(aliveFd_);
  inotifyFd_ = aliveFd_ = -1;
}

void Agent::onWatchedEvent() {
  char buf[4096];
  if (inotifyFd_ >= 0) {
    while (read(inotifyFd_, buf, sizeof buf) > 0) {
    }
  }
  if (activeFd_ < 0 || way_ == nullptr || way_->StillOurs()) return;
  endConfiguration(way_->Watched() + " was changed by another program");
}

void Agent::checkAlive() {
  if (aliveFd_ < 0 || activeFd_ < 0) return;
  const auto now = Clock::now();
  if (aliveWaiting_ && now - aliveSent_ >= kAliveTimeout) {
    aliveWaiting_ = false;
    if (++aliveMisses_ >= kAliveMisses) {
      endConfiguration(fmt::format("dnsdist did not answer {} checks in a row", aliveMisses_));
      return;
    }
  }
  if (!aliveWaiting_ && now >= aliveNext_) {
    aliveId_ = static_cast<std::uint16_t>(random_());
    const std::string q = DnsQuery(kAliveName, aliveId_);
    send(aliveFd_, q.data(), q.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    aliveWaiting_ = true;
    aliveSent_ = now;
    aliveNext_ = now + kAliveEvery;
  }
}

void Agent::onAliveAnswer() {
  unsigned char buf[512];
  ssize_t n;
  while ((n = recv(aliveFd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    if (n >= 12 && aliveWaiting_ && ((buf[0] << 8) | buf[1]) == aliveId_) {
      aliveWaiting_ = false;
      aliveMisses_ = 0;
    }
  }
}

void Agent::onDnsdistOutput() {
  engine_->Relay();
  if (activeFd_ < 0 || engine_->Marked("doh") == 0) return;
  const bool up = engine_->Up("doh") > 0;
  if (up == dohUp_) return;
  dohUp_ = up;
  if (up) {
    Log(Level::Info, "a DoH server answers again: queries go through DoH");
  } else {
    Log(Level::Warning, "every DoH server is down: queries go to the UDP servers");
  }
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
