#include "agent/dns_query.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "dns/ares_driver.h"

namespace tavrin::agent {

namespace {

using Clock = std::chrono::steady_clock;

struct ChannelCloser {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelCloser>;

// A channel that asks `servers` only: no resolv.conf, no hosts file, no search list.
core::Result<Channel> openChannel(const std::vector<UdpServer>& servers,
                                  std::chrono::milliseconds perTry, int tries, int flags = 0) {
  dns::Init();
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | flags;
  options.timeout = static_cast<int>(perTry.count());
  options.tries = tries;
  options.ndots = 1;
  char lookups[] = "b";
  options.lookups = lookups;
  char noFile[] = "/dev/null";
  options.resolvconf_path = noFile;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF | ARES_OPT_NOROTATE;
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &options, mask); rc != ARES_SUCCESS)
    return core::Fail(core::NewError(ares_strerror(rc)));
  Channel channel(raw);
  std::string csv;
  for (const auto& s : servers) {
    if (!csv.empty()) csv += ',';
    csv += s.HostPort();
  }
  if (int rc = ares_set_servers_ports_csv(raw, csv.c_str()); rc != ARES_SUCCESS)
    return core::Fail(core::NewError(ares_strerror(rc)));
  return channel;
}

// Drives the channel until `done`, the deadline ("timed out") or the
// interrupt (Interrupted()).
core::Result<void> drive(ares_channel channel, const std::function<bool()>& done,
                         Clock::time_point deadline, const Interrupt& interrupt) {
  std::vector<dns::Interrupt> stops;
  for (const pollfd& p : interrupt.fds) stops.push_back({p.fd, p.events});
  auto ended = dns::Drive(channel, done, deadline, stops);
  if (!ended) return core::Fail(core::NewError("poll: " + ended.error().Message()));
  switch (*ended) {
    case dns::Ended::DONE:
      return {};
    case dns::Ended::DEADLINE:
      return core::Fail("timed out");
    case dns::Ended::INTERRUPTED:
      break;
  }
  return core::Fail(Interrupted());
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  int rcode = -1;  // of the answer, when one came
  std::vector<std::string> addresses;
};

void onAddrInfo(void* arg, int status, int, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (node->ai_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr;
    else if (node->ai_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr;
    if (addr != nullptr && inet_ntop(node->ai_family, addr, text, sizeof text) != nullptr)
      lookup->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(result);
}

void onQuery(void* arg, int status, int, unsigned char* answer, int length) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (answer != nullptr && length >= 12) lookup->rcode = answer[3] & 0x0F;
}

}  // namespace

bool Interrupt::Fired() const {
  if (fds.empty()) return false;
  std::vector<pollfd> copy = fds;
  return poll(copy.data(), copy.size(), 0) > 0;
}

const core::Error& Interrupted() {
  static const core::Error err = core::NewSentinel("interrupted");
  return err;
}

std::vector<core::Result<std::vector<std::string>>> LookupHosts(
    const std::vector<UdpServer>& servers, const std::vector<std::string>& hosts,
    Clock::time_point deadline, const Interrupt& interrupt) {
  std::vector<core::Result<std::vector<std::string>>> out(hosts.size());
  auto channel = openChannel(servers, std::chrono::milliseconds(1000), 2);
  if (!channel) {
    for (auto& r : out) r = core::Fail(channel.error());
    return out;
  }
  // Every name asked at once: a server that never answers costs one
  // deadline in all, not one per name.
  std::vector<Lookup> lookups(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (IsIpAddress(hosts[i])) {
      lookups[i].done = true;
      lookups[i].addresses = {hosts[i]};
      continue;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel->get(), hosts[i].c_str(), nullptr, &hints, &onAddrInfo, &lookups[i]);
  }
  auto driven = drive(
      channel->get(),
      [&] { return std::all_of(lookups.begin(), lookups.end(), [](auto& l) { return l.done; }); },
      deadline, interrupt);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const Lookup& l = lookups[i];
    if (!driven && core::Is(driven.error(), Interrupted())) {
      out[i] = core::Fail(driven.error());
    } else if (!l.done || l.status == ARES_ECANCELLED || l.status == ARES_ETIMEOUT) {
      out[i] = core::Fail("timed out");
    } else if (l.status == ARES_SUCCESS) {
      out[i] = l.addresses;
    } else if (l.status == ARES_ENOTFOUND || l.status == ARES_ENODATA) {
      out[i] = std::vector<std::string>{};
    } else {
      out[i] = core::Fail(core::NewError(ares_strerror(l.status)));
    }
  }
  return out;
}

core::Result<bool> Answered(const UdpServer& server, const std::string& name,
                            std::chrono::milliseconds timeout, const Interrupt& interrupt) {
  // Every answer is handed over as it is, whatever its code.
  auto channel = openChannel({server}, timeout, 1, ARES_FLAG_NOCHECKRESP);
  if (!channel) return core::Fail(channel.error());
  Lookup lookup;
  ares_query(channel->get(), name.c_str(), ns_c_in, ns_t_a, &onQuery, &lookup);
  auto driven = drive(
      channel->get(), [&] { return lookup.done; }, Clock::now() + timeout, interrupt);
  if (!driven) {
    if (core::Is(driven.error(), Interrupted())) return core::Fail(driven.error());
    return false;
  }
  return lookup.rcode >= 0 && lookup.rcode != ns_r_servfail;
}

std::string DnsQuery(const std::string& name, std::uint16_t id) {
  std::string q = {
      static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::size_t at = 0; at < name.size();) {
    auto dot = std::min(name.find('.', at), name.size());
    q += static_cast<char>(dot - at);
    q += name.substr(at, dot - at);
    at = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

}  // namespace tavrin::agent
