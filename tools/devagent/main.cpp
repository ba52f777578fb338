// devagent: a stand-in for the DNS agent that speaks its control protocol, for
// local runs and tests. It listens on the agent's pipe path, answers "start",
// and can be told to misbehave in the ways a real agent might.
//
//   devagent [--name tavrindns-ctl] [--refuse TEXT | --silent | --malformed | --close | --flood]
//            [--delay MS] [--wrong-name-first]
//
// It prints one line per event received and per connection end, and ends
// cleanly on SIGTERM or SIGINT.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_stream.h"
#include "ctl.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct Options {
  std::string name = "tavrindns-ctl";
  std::string path;  // overrides the path made from the name
  std::optional<std::string> refuse;
  bool silent = false;
  bool malformed = false;
  bool closeAtOnce = false;
  bool flood = false;
  bool wrongNameFirst = false;
  int delayMs = 0;
};

struct Pending {
  Clock::time_point due;
  std::string bytes;
};

struct Connection {
  Connection(int f, int n) : fd(f), number(n) {}
  int fd;
  int number;
  tavrin::core::JsonValueScanner scanner;
  std::vector<Pending> pending;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What the agent answers to one event; empty when it says nothing.
std::vector<std::string> answer(const Options& o, const ctl::Event& event) {
  if (event.Reply || event.Name != "start" || o.silent) return {};
  std::vector<std::string> out;
  if (o.malformed) {
    // Whole in its brackets, so that the reader takes it in and must refuse it.
    out.push_back("{\"name\":\"start\",\"data\":{\"OK\":tru}}\n");
    return out;
  }
  if (o.wrongNameFirst) {
    out.push_back(ctl::Event{.Name = "status", .Data = json{{"OK", true}}, .Reply = true}.Bytes());
  }
  ctl::StartRequest req;
  std::string err;
  if (auto filled = req.FillFrom(event.Data); !filled) {
    err = filled.error().Message();
  } else if (req.DOH.empty() || req.UDP.empty()) {
    err = "empty server list";
  }
  bool ok = err.empty();
  if (o.refuse) {
    ok = false;
    err = *o.refuse;
  }
  json data = {{"OK", ok}, {"Err", err}};
  out.push_back(ctl::Event{.Name = "start", .Data = data, .Reply = true}.Bytes());
  return out;
}

// Writes a reply whose string never ends, blocking, until the peer stops
// reading it (closes, or resets the connection); returns the bytes sent.
std::size_t flood(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string bytes = R"({"name":"start","reply":true,"data":{"OK":true,"Err":")";
  std::size_t sent = 0;
  const std::string chunk(64 * 1024, 'a');
  for (bool first = true;; first = false) {
    const std::string& out = first ? bytes : chunk;
    if (!writeAll(fd, out)) break;
    sent += out.size();
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return sent;
}

int listenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    say(fmt::format("error: path too long: {}", path));
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::unlink(path.c_str());      // a socket left by an earlier run
  mode_t old = ::umask(0077);  // only this user may connect
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (fd < 0 || bound != 0 || ::listen(fd, 16) != 0) {
    say(fmt::format("error: listen {}: {}", path, std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Stand-in DNS agent speaking the control protocol", "devagent"};
  app.add_option("--name", o.name, "pipe name");
  app.add_option("--path", o.path, "socket path (instead of the name's)");
  // Read as a plain text and counted: an empty refusal text is a case of its own.
  std::string refuseText;
  CLI::Option* refuse =
      app.add_option("--refuse", refuseText, "answer start with OK false and this text");
  app.add_flag("--silent", o.silent, "never answer");
  app.add_flag("--malformed", o.malformed, "answer with malformed JSON");
  app.add_flag("--close", o.closeAtOnce, "close each connection at once");
  app.add_flag("--flood", o.flood,
               "answer start with one endless JSON value, until the client hangs up");
  app.add_flag("--wrong-name-first", o.wrongNameFirst, "send a reply of another name first");
  app.add_option("--delay", o.delayMs, "answer after this many milliseconds");
  CLI11_PARSE(app, argc, argv);
  if (refuse->count() > 0) o.refuse = refuseText;
  if (o.path.empty()) o.path = ctl::PipePath(o.name);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
  int listenFd = listenOn(o.path);
  if (listenFd < 0 || sigfd < 0) return 1;
  say(fmt::format("listening {}", o.path));

  std::map<int, std::unique_ptr<Connection>> conns;
  int numbers = 0;
  bool running = true;
  while (running) {
    std::vector<pollfd> fds = {{sigfd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    int timeout = -1;
    auto now = Clock::now();
    for (auto& [fd, c] : conns) {
      fds.push_back({fd, POLLIN, 0});
      for (const auto& p : c->pending) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
        int wait = static_cast<int>(std::max<long long>(0, ms));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) running = false;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        int number = ++numbers;
        say(fmt::format("connection {} opened", number));
        if (o.closeAtOnce) {
          ::close(fd);
          say(fmt::format("connection {} closed by agent", number));
        } else {
          conns.emplace(fd, std::make_unique<Connection>(fd, number));
        }
      }
    }
    now = Clock::now();
    std::vector<int> gone;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      Connection& c = *conns.at(fds[i].fd);
      // Replies that are due.
      for (auto it = c.pending.begin(); it != c.pending.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        writeAll(c.fd, it->bytes);
        it = c.pending.erase(it);
      }
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        say(fmt::format("connection {} ended", c.number));
        gone.push_back(c.fd);
        continue;
      }
      c.scanner.Append(std::string_view(buf, static_cast<std::size_t>(n)));
      for (;;) {
        auto next = c.scanner.Next();
        if (!next || !next->has_value()) break;
        json value = json::parse(**next, nullptr, false);
        auto event = value.is_discarded()
                         ? tavrin::core::Result<ctl::Event>(tavrin::core::Fail("malformed json"))
                         : ctl::DecodeEvent(value);
        if (!event) {
          say(fmt::format("connection {} bad input: {}", c.number, event.error().Message()));
          continue;
        }
        say(fmt::format("connection {} event {} {}", c.number, event->Name, event->Data.dump()));
        if (o.flood && event->Name == "start" && !event->Reply) {
          say(fmt::format("connection {} flood ended after {} bytes", c.number, flood(c.fd)));
          break;
        }
        for (auto& bytes : answer(o, *event)) {
          c.pending.push_back({now + std::chrono::milliseconds(o.delayMs), std::move(bytes)});
        }
      }
      // Answers without delay go out at once.
      for (auto it = c.pending.begin(); it != c.pending.end();) {
        if (it->due > now) break;
        writeAll(c.fd, it->bytes);
        it = c.pending.erase(it);
      }
    }
    for (int fd : gone) {
      ::close(fd);
      conns.erase(fd);
    }
  }
  for (auto& [fd, c] : conns) ::close(fd);
  ::close(listenFd);
  ::unlink(o.path.c_str());
  say("stopped");
  return 0;
}
