// The client's own resolver: c-ares with one nominal server, whose socket
// functions send each datagram to a server of the pair picked at random and
// accept answers from either, reported as coming from the nominal one
// (dns::Exchange), driven by the driver the agent shares.
#include <ares.h>

#include <optional>

#include "dns/ares_driver.h"
#include "http/http.h"
#include "http/random.h"

namespace tavrin::http {

namespace {

constexpr int kDnsPort = 53;
// Per-try wait and tries per exchange; the request's limit bounds the whole.
constexpr int kQueryTimeoutMs = 1000;
constexpr int kQueryTries = 3;

struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void onAddrInfo(void* arg, int status, int, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  state->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (node->ai_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr;
    else if (node->ai_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr;
    if (addr != nullptr && ares_inet_ntop(node->ai_family, addr, text, sizeof(text)) != nullptr)
      state->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(result);
}

// c-ares 1.18 still sends queries for numeric hosts.
std::optional<std::string> numericHost(std::string_view host) {
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[sizeof(ares_in6_addr)];
  if (ares_inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
      ares_inet_pton(AF_INET6, bare.c_str(), buf) == 1)
    return bare;
  return std::nullopt;
}

struct ChannelCloser {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};

}  // namespace

Resolver::Resolver(std::vector<std::string> servers) : servers_(std::move(servers)) {}

core::Result<std::vector<std::string>> Resolver::LookupHost(const core::Context& ctx,
                                                            std::string_view host) const {
  if (auto numeric = numericHost(host)) return std::vector<std::string>{*numeric};
  const std::string name(host);
  auto fail = [&](std::string_view why) {
    return core::Fail(core::NewError("lookup " + name + ": " + std::string(why)));
  };
  if (auto err = ctx.Err()) return core::Fail(core::Wrap("lookup " + name, *err));

  dns::Exchange exchange({}, RandomIndex);
  for (const std::string& server : servers_) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDnsPort);
    if (ares_inet_pton(AF_INET, server.c_str(), &addr.sin_addr) != 1)
      return fail("bad resolver address " + server);
    exchange.servers.push_back(addr);
  }
  if (exchange.servers.empty()) return fail("no resolver servers");

  dns::Init();
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  options.timeout = kQueryTimeoutMs;
  options.tries = kQueryTries;
  options.ndots = 1;
  options.ndomains = 0;
  options.domains = nullptr;
  char lookups[] = "b";  // DNS only: no hosts file
  options.lookups = lookups;
  char noFile[] = "/dev/null";
  options.resolvconf_path = noFile;
  options.nsort = 0;
  options.sortlist = nullptr;
  options.nservers = 1;
  in_addr nominal = exchange.servers[0].sin_addr;
  options.servers = &nominal;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF | ARES_OPT_SORTLIST |
                   ARES_OPT_SERVERS | ARES_OPT_NOROTATE;
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &options, mask); rc != ARES_SUCCESS)
    return fail(ares_strerror(rc));
  std::unique_ptr<ares_channeldata, ChannelCloser> channel(raw);
  ares_set_socket_functions(raw, &dns::ExchangeSocketFunctions(), &exchange);

  // Shared with the AfterFunc callback, which may still run while the lookup returns.
  auto waker = std::make_shared<dns::Waker>();
  if (!waker->Ok()) return fail(waker->Error());
  core::AfterFuncHandle wake = core::AfterFunc(ctx, [waker] { waker->Wake(); });

  LookupState state;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would open a socket per address
  ares_getaddrinfo(raw, name.c_str(), nullptr, &hints, &onAddrInfo, &state);

  // The context's end wakes the wait and cancels the lookup; the channel's
  // time-outs and tries bound it otherwise.
  const dns::Interrupt interrupts[] = {waker->AsInterrupt()};
  auto driven = dns::Drive(
      raw, [&] { return state.done; }, std::nullopt, interrupts);
  wake.Stop();
  if (!driven) return fail(driven.error().Message());
  if (auto err = ctx.Err()) return core::Fail(core::Wrap("lookup " + name, *err));
  switch (state.status) {
    case ARES_SUCCESS:
      return state.addresses;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return std::vector<std::string>{};
    default:
      return fail(ares_strerror(state.status));
  }
}

std::vector<std::string> ParseResolvers(std::string_view list) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item(list.substr(start, comma - start));
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) servers.push_back(item);
    start = comma + 1;
  }
  return servers;
}

std::shared_ptr<Resolver> GetResolver(const Options& options) {
  return std::make_shared<Resolver>(options.Resolvers);
}

}  // namespace tavrin::http
