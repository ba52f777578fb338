// One driver of c-ares for the client's resolver and the agent's lookups: the
// loop that hands a channel what is ready until its queries are done, a
// deadline passes or something else asks it to stop (ares_driver.cpp), over
// the sockets and the wait of each system (ares_driver_posix.cpp,
// ares_driver_win32.cpp).
//
//   dns::Init();
//   ares_getaddrinfo(channel, name, nullptr, &hints, &onAnswer, &state);
//   auto ended = dns::Drive(channel, [&] { return state.done; }, deadline, {waker.AsInterrupt()});
#pragma once

#include <ares.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavrin::dns {

using Clock = std::chrono::steady_clock;

// Once per process before any channel or socket: c-ares, and what the system
// needs first (Windows: its sockets). Later calls wait for the first.
void Init();

// A handle whose readiness ends a Drive() early, and the poll events that
// count: on POSIX any descriptor (a signal's eventfd with POLLIN, a client's
// socket with POLLRDHUP), on Windows a socket (POLLRDNORM).
struct Interrupt {
  std::intptr_t handle;
  short events;
};

// Ends a Drive() from any thread, and every later one: it stays woken. A
// context's end reaches a lookup through it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // False when the system could not make one; Error() says why.
  bool Ok() const { return handle_ != -1; }
  const std::string& Error() const { return error_; }
  void Wake();
  Interrupt AsInterrupt() const;

 private:
  std::intptr_t handle_ = -1;
  std::string error_;
};

enum class Ended { DONE, DEADLINE, INTERRUPTED };

// Hands c-ares what is ready on the channel's sockets, and its time-outs,
// until done() is true (DONE), the deadline passes (DEADLINE) or one of the
// interrupts is ready (INTERRUPTED); in the last two the channel's queries
// are cancelled first, so that their callbacks have run (ARES_ECANCELLED).
// Without a deadline the channel's own time-outs and tries bound it. An
// error is the system's wait failing, with its reason.
core::Result<Ended> Drive(ares_channel channel, const std::function<bool()>& done,
                          std::optional<Clock::time_point> deadline,
                          std::span<const Interrupt> interrupts);

// The servers of one exchange when each datagram is to go to one of them
// picked anew (the client's resolver): c-ares knows only the first, its
// socket functions below send to a pick and take answers from any of them,
// read as coming from the first. c-ares' own rotation cannot pick per
// datagram, hence this detour.
struct Exchange {
  // `pick` is uniform in [0, n) for n > 0: the caller's random source.
  Exchange(std::vector<sockaddr_in> servers, std::size_t (*pick)(std::size_t))
      : servers(std::move(servers)), pick(pick) {}

  std::vector<sockaddr_in> servers;
  std::size_t (*pick)(std::size_t);

  const sockaddr_in& Pick() const { return servers[pick(servers.size())]; }
  bool Known(const sockaddr_in& from) const {
    for (const sockaddr_in& s : servers) {
      if (s.sin_addr.s_addr == from.sin_addr.s_addr && s.sin_port == from.sin_port) return true;
    }
    return false;
  }
};

// The socket functions that do the above (ares_set_socket_functions); their
// data is an Exchange. Sockets are non-blocking and not inherited; UDP ones
// stay unconnected, and on Windows ignore ICMP resets (one server that is
// unreachable must not fail the receive that waits for the other's answer).
const ares_socket_functions& ExchangeSocketFunctions();

namespace detail {

// One wait of the driver, per system: at most waitMs for a socket the
// channel watches or an interrupt; true when an interrupt is ready (nothing
// handed to c-ares then), else hands c-ares what is ready (nothing: its
// time-outs) and false.
core::Result<bool> WaitAndProcess(ares_channel channel, std::span<const Interrupt> interrupts,
                                  int waitMs);

}  // namespace detail

}  // namespace tavrin::dns
