#include "agent/dnsdist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/log.h"
#include "core/file.h"

namespace tavrin::agent {

namespace {

constexpr int kStopWaitMs = 3000;

std::string serverAddress(const std::string& address, std::uint16_t port) {
  return UdpServer{address, port}.HostPort();
}

}  // namespace

std::string LuaString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) ||
        std::string_view(" ._-/:[]?=&%~+,;@!$*()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("\\{:03d}", u);
    }
  }
  return out + "\"";
}

std::string RenderConfig(const EngineConfig& config) {
  std::string out =
      "-- Written by tavrin-agent for one configuration; removed when it ends.\n"
      "-- No status poll: it would send a query of its own to the outside.\n"
      "setSecurityPollSuffix(\"\")\n";
  out += fmt::format("setLocal({})\n", LuaString(config.listen.HostPort()));
  out += "setACL({\"127.0.0.0/8\", \"::1/128\"})\n";
  // A quick SERVFAIL beats a client's time-out when nothing is up.
  out += "setServFailWhenNoServer(true)\n";
  // The agent's check that dnsdist still serves, answered here.
  out += fmt::format("addAction(QNameRule({}), RCodeAction(DNSRCode.NXDOMAIN))\n",
                     LuaString(std::string(kAliveName) + "."));
  int n = 0;
  for (const auto& b : config.doh) {
    out += fmt::format(
        "newServer({{address={}, name={}, pool=\"doh\", tls=\"openssl\", subjectName={}, "
        "dohPath={}, validateCertificates=true, checkTimeout=2000",
        LuaString(serverAddress(b.address, b.server.port)),
        LuaString(fmt::format("doh{}-{}", ++n, b.server.host)), LuaString(b.server.host),
        LuaString(b.server.path));
    if (!config.caStore.empty()) out += fmt::format(", caStore={}", LuaString(config.caStore));
    out += "})\n";
  }
  n = 0;
  for (const auto& u : config.udp) {
    out += fmt::format("newServer({{address={}, name={}, pool=\"udp\"}})\n",
                       LuaString(u.HostPort()), LuaString(fmt::format("udp{}", ++n)));
  }
  // The probe is answered only once a DoH backend is up, and then by it.
  out += fmt::format(
      "addAction(AndRule({{QNameRule({}), NotRule(PoolAvailableRule(\"doh\"))}}), "
      "RCodeAction(DNSRCode.SERVFAIL))\n",
      LuaString(std::string(kProbeName) + "."));
  out += "addAction(PoolAvailableRule(\"doh\"), PoolAction(\"doh\"))\n";
  out += "addAction(AllRule(), PoolAction(\"udp\"))\n";
  return out;
}

namespace {

// The folder's descriptor number in dnsdist: the first after the standard streams.
constexpr int kFolderFd = 3;

}  // namespace

std::string DnsdistProcess::InFolder(std::string_view name) {
  return core::file::Folder::ThroughDescriptor(kFolderFd, name);
}

core::Result<std::unique_ptr<DnsdistProcess>> DnsdistProcess::Spawn(const Options& o) {
  if (access(o.binary.c_str(), X_OK) != 0)
    return core::Fail(core::NewError(fmt::format("dnsdist not found at {}", o.binary)));
  // It speaks TLS and HTTP/2 to the outside: it never keeps root.
  if (o.user.empty()) return core::Fail("dnsdist needs a user to run as");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return core::Fail(core::NewError(std::string("pipe: ") + std::strerror(errno)));

  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> args = {o.binary, "--supervised", "--disable-syslog", "-C",
                                   o.configPath};
  args.insert(args.end(), {"-u", o.user, "-g", o.user});
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (!o.preload.empty()) env.push_back("LD_PRELOAD=" + o.preload);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(out[0]);
    close(out[1]);
    return core::Fail(core::NewError(std::string("fork: ") + std::strerror(err)));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    if (o.folderFd >= 0) {
      // dup2 clears close-on-exec, except where the number is the same.
      if (o.folderFd == kFolderFd ? fcntl(kFolderFd, F_SETFD, 0) != 0
                                  : dup2(o.folderFd, kFolderFd) != kFolderFd)
        _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  std::unique_ptr<DnsdistProcess> process(new DnsdistProcess());
  process->pid_ = pid;
  process->output_ = out[0];
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  process->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process->pidfd_ < 0) {
    int err = errno;
    process->Stop();
    return core::Fail(core::NewError(std::string("pidfd_open: ") + std::strerror(err)));
  }
  return process;
}

DnsdistProcess::~DnsdistProcess() {
  Stop();
  if (pidfd_ >= 0) close(pidfd_);
  if (output_ >= 0) close(output_);
}

void DnsdistProcess::Relay() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(output_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(buf, static_cast<std::size_t>(n));
  }
  for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    Log(Level::Info, "dnsdist: {}", line);
    lastLine_ = line;
    // "Marking downstream NAME (ADDRESS) as 'up'" (or 'down').
    constexpr std::string_view kMarking = "Marking downstream ";
    auto at = line.find(kMarking);
    auto paren = line.find(" (", at);
    if (at != std::string::npos && paren != std::string::npos) {
      const std::string name = line.substr(at + kMarking.size(), paren - at - kMarking.size());
      if (line.ends_with("as 'up'")) up_[name] = true;
      if (line.ends_with("as 'down'")) up_[name] = false;
    }
  }
}

std::size_t DnsdistProcess::Up(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& [name, up] : up_) n += up && name.starts_with(prefix) ? 1 : 0;
  return n;
}

std::size_t DnsdistProcess::Marked(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& [name, up] : up_) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

bool DnsdistProcess::Ended() {
  if (reaped_) return true;
  if (pid_ <= 0) return true;
  pid_t done = waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) reaped_ = true;
  return reaped_;
}

std::string DnsdistProcess::EndText() const {
  if (!reaped_) return "";
  if (WIFEXITED(status_)) return fmt::format("exit status {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return fmt::format("signal {}", WTERMSIG(status_));
  return "ended";
}

void DnsdistProcess::Stop() {
  if (pid_ <= 0 || Ended()) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a stopped dnsdist would hold the signal until the kill
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    while (poll(&p, 1, kStopWaitMs) < 0 && errno == EINTR) {
    }
  }
  if (!Ended()) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  Relay();
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name is in parentheses and may hold anything: count fields
  // from the last ')'. The start time is field 22; the state, field 3, comes
  // first after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::stoull(field);
  }
  return std::nullopt;
}

}  // namespace tavrin::agent
