// The agent's two DNS exchanges of its own, both with c-ares: finding a DoH
// host's addresses through the "UDP" servers before dnsdist starts (the
// system's resolver may be the one being replaced), and the probe that tells
// when dnsdist answers through a DoH backend.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/entries.h"
#include "core/error.h"

namespace tavrin::agent {

// File descriptors whose readiness cuts a wait short: a signal, or the client
// hanging up. Each entry's `events` says what counts.
struct Interrupt {
  std::vector<pollfd> fds;
  // True when one of them is ready now.
  bool Fired() const;
};

// "interrupted"
const core::Error& Interrupted();

// An A query for `name` (no trailing dot) in DNS wire form, recursion asked.
std::string DnsQuery(const std::string& name, std::uint16_t id);

// The IPv4 and IPv6 addresses of each of `hosts`, asked of `servers` all at
// once and answered by `deadline`: one result per host, in order, an empty
// list when the name has none, "timed out" when no answer came in time, and
// Interrupted() for every host when the interrupt fired.
std::vector<core::Result<std::vector<std::string>>> LookupHosts(
    const std::vector<UdpServer>& servers, const std::vector<std::string>& hosts,
    std::chrono::steady_clock::time_point deadline, const Interrupt& interrupt);

// One A query for `name` to `server`: true when an answer came back whose
// code is not SERVFAIL (NOERROR, NXDOMAIN and REFUSED are all answers).
core::Result<bool> Answered(const UdpServer& server, const std::string& name,
                            std::chrono::milliseconds timeout, const Interrupt& interrupt);

}  // namespace tavrin::agent
