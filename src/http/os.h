// What HTTP access asks of the operating system: the sockets of the client's
// own resolver, a wait on them that another thread can end, and where the
// system keeps its trusted certificates. One file per system implements it
// (os_posix.cpp, os_win32.cpp).
#pragma once

#include <ares.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/random.h"

namespace tavrin::http::os {

// Once per process, before any socket: what the system needs first.
void StartNetworking();

// The servers of one lookup. Every datagram goes to one of them picked at
// random; answers from any of them count and read as coming from the first,
// the only one c-ares knows.
struct Exchange {
  std::vector<sockaddr_in> servers;

  const sockaddr_in& Pick() const { return servers[RandomIndex(servers.size())]; }
  bool Known(const sockaddr_in& from) const {
    for (const sockaddr_in& s : servers) {
      if (s.sin_addr.s_addr == from.sin_addr.s_addr && s.sin_port == from.sin_port) return true;
    }
    return false;
  }
};

// c-ares' socket functions that do the above; their data is an Exchange.
const ares_socket_functions& ExchangeSocketFunctions();

// Ends a Wait() from any thread, and every later one: it stays woken.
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
  std::intptr_t Handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
  std::string error_;
};

// Waits at most waitMs for a socket that c-ares watches to be ready, or for
// the waker; then hands c-ares what is ready (nothing: its time-outs).
core::Result<void> WaitAndProcess(ares_channel channel, const Waker& waker, int waitMs);

// The system's folder of trusted certificates to keep beside an extra CA
// file; empty where the TLS library cannot have both.
std::string SystemCaPath();

// The TLS options (CURLOPT_SSL_OPTIONS) that the system's TLS library needs
// beyond libcurl's defaults; 0 for none.
long SslOptions();

}  // namespace tavrin::http::os
