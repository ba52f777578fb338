// dnsdist for one configuration: the configuration file the agent writes, and
// the process it starts with it.
//
// Every DoH server is a backend of the pool "doh" (TLS to the address found at
// start, certificate checked against the host name); the UDP servers form the
// pool "udp", which takes queries only while no DoH backend is up. Health
// checks decide "up". The start's probe name gets SERVFAIL until a DoH
// backend is up and is then answered by one, so an answer to it proves that
// queries now go through DoH.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/entries.h"
#include "core/error.h"

namespace tavrin::agent {

inline constexpr const char* kProbeName = "probe.tavrin-agent.invalid";
// Answered by dnsdist itself (NXDOMAIN), whatever the backends do: an answer
// shows that dnsdist still serves.
inline constexpr const char* kAliveName = "alive.tavrin-agent.invalid";

struct DohBackend {
  DohServer server;
  std::string address;  // the host's address as found at start
};

struct EngineConfig {
  UdpServer listen;
  std::vector<DohBackend> doh;
  std::vector<UdpServer> udp;
  std::string caStore;  // a CA bundle file; empty: the system's trust store
};

// The dnsdist (Lua) configuration text.
std::string RenderConfig(const EngineConfig& config);

// A Lua string literal holding `text` exactly.
std::string LuaString(std::string_view text);

class DnsdistProcess {
 public:
  struct Options {
    std::string binary;
    // A folder dnsdist is given as a descriptor of its own, so that it reads
    // its files there (InFolder) and not wherever the folder's path leads by
    // then; -1 for none.
    int folderFd = -1;
    std::string configPath;
    std::string preload;  // a library preloaded into dnsdist; empty for none
    std::string user;     // dnsdist drops to this user and its group once it has bound
  };

  // Starts dnsdist in the foreground, its output on a pipe, with no way to
  // gain privileges (no_new_privs) and never as root: a user is required. It
  // also ends when the agent's thread that started it dies (parent-death
  // signal) while it has not dropped its privileges; the agent's record
  // stops it otherwise.
  static core::Result<std::unique_ptr<DnsdistProcess>> Spawn(const Options& options);
  // The path by which dnsdist reaches `name` in the folder of Options::folderFd.
  static std::string InFolder(std::string_view name);
  // Stop()s.
  ~DnsdistProcess();
  DnsdistProcess(const DnsdistProcess&) = delete;
  DnsdistProcess& operator=(const DnsdistProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Readable when dnsdist has printed something, and at its end.
  int OutputFd() const { return output_; }
  // Readable once the process has ended.
  int PidFd() const { return pidfd_; }

  // Passes what dnsdist printed since the last call on to the log, line by line.
  void Relay();
  // dnsdist's last line of output; empty when it printed nothing.
  const std::string& LastLine() const { return lastLine_; }
  // How many backends whose name starts with `prefix` dnsdist has marked up,
  // as its output said so far.
  std::size_t Up(std::string_view prefix) const;
  // How many of them it has marked up or down at all.
  std::size_t Marked(std::string_view prefix) const;

  // True once the process has ended, reaping it.
  bool Ended();
  // "exit status 1", "signal 9"; empty while it runs.
  std::string EndText() const;

  // SIGTERM, then SIGKILL after 3 s; waits for the end.
  void Stop();

 private:
  DnsdistProcess() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string partial_;
  std::string lastLine_;
  std::map<std::string, bool> up_;  // by backend name
};

// The start time of process `pid` (in clock ticks since boot), which tells a
// process from a later one that reuses its id; nullopt when there is none.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

}  // namespace tavrin::agent
