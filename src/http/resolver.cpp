// The client's own resolver: c-ares with one nominal server, whose socket
// functions send each datagram to a server of the pair picked at random and
// accept answers from either, reported as coming from the nominal one. c-ares'
// own server rotation cannot pick per exchange, hence this detour.
#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "http/http.h"
#include "http/random.h"

namespace tavrin::http {

namespace {

constexpr int kDnsPort = 53;
// Per-try wait and tries per exchange; the request's limit bounds the whole.
constexpr int kQueryTimeoutMs = 1000;
constexpr int kQueryTries = 3;

void libraryInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Exchange {
  std::vector<sockaddr_in> servers;  // servers[0] is the nominal one

  const sockaddr_in& pick() const { return servers[RandomIndex(servers.size())]; }
  bool known(const sockaddr_in& from) const {
    return std::any_of(servers.begin(), servers.end(), [&](const sockaddr_in& s) {
      return s.sin_addr.s_addr == from.sin_addr.s_addr && s.sin_port == from.sin_port;
    });
  }
};

bool isStream(ares_socket_t fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

ares_socket_t openSocket(int domain, int type, int protocol, void*) {
  return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int closeSocket(ares_socket_t fd, void*) {
  return close(fd);
}

// UDP sockets stay unconnected so that answers from either server arrive;
// a TCP exchange (after truncation) connects to a random pick.
int connectSocket(ares_socket_t fd, const sockaddr*, ares_socklen_t, void* data) {
  if (!isStream(fd)) return 0;
  const sockaddr_in& to = static_cast<Exchange*>(data)->pick();
  return connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                     ares_socklen_t* fromLen, void* data) {
  if (from == nullptr) return recv(fd, buf, len, flags);
  auto* exchange = static_cast<Exchange*>(data);
  for (;;) {
    sockaddr_storage source{};
    socklen_t sourceLen = sizeof(source);
    ssize_t n = recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&source), &sourceLen);
    if (n < 0) return n;
    if (source.ss_family != AF_INET ||
        !exchange->known(*reinterpret_cast<const sockaddr_in*>(&source)))
      continue;  // not from our servers: dropped
    const sockaddr_in& nominal = exchange->servers[0];
    if (*fromLen < static_cast<ares_socklen_t>(sizeof(nominal))) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(from, &nominal, sizeof(nominal));
    *fromLen = sizeof(nominal);
    return n;
  }
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int count, void* data) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  sockaddr_in to{};
  if (!isStream(fd)) {
    to = static_cast<Exchange*>(data)->pick();
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

const ares_socket_functions kSocketFunctions{openSocket, closeSocket, connectSocket, receive,
                                             sendVector};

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
    if (addr != nullptr && inet_ntop(node->ai_family, addr, text, sizeof(text)) != nullptr)
      state->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(result);
}

// c-ares 1.18 still sends queries for numeric hosts.
std::optional<std::string> numericHost(std::string_view host) {
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1)
    return bare;
  return std::nullopt;
}

// An eventfd that the context's end makes readable; shared with the AfterFunc
// callback, which may still run while the lookup returns.
struct Waker {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Waker() {
    if (fd >= 0) close(fd);
  }
};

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

  Exchange exchange;
  for (const std::string& server : servers_) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDnsPort);
    if (inet_pton(AF_INET, server.c_str(), &addr.sin_addr) != 1)
      return fail("bad resolver address " + server);
    exchange.servers.push_back(addr);
  }
  if (exchange.servers.empty()) return fail("no resolver servers");

  libraryInitOnce();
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
  ares_set_socket_functions(raw, &kSocketFunctions, &exchange);

  auto waker = std::make_shared<Waker>();
  if (waker->fd < 0) return fail(std::strerror(errno));
  core::AfterFuncHandle wake = core::AfterFunc(ctx, [waker] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(waker->fd, &one, sizeof(one));
  });

  LookupState state;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would open a socket per address
  ares_getaddrinfo(raw, name.c_str(), nullptr, &hints, &onAddrInfo, &state);

  while (!state.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(raw, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds{{waker->fd, POLLIN, 0}};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({socks[i], events, 0});
    }
    timeval wait{};
    timeval* next = ares_timeout(raw, nullptr, &wait);
    int waitMs =
        next == nullptr ? 1000 : static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    if (poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) {
      wake.Stop();
      return fail(std::strerror(errno));
    }
    if (ctx.Done()) {
      ares_cancel(raw);
      break;
    }
    bool any = false;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(raw, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(raw, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }
  wake.Stop();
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

std::shared_ptr<Resolver> GetResolver() {
  std::vector<std::string> servers;
  const std::string list = config::BuildResolvers();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) servers.push_back(item);
    start = comma + 1;
  }
  return std::make_shared<Resolver>(std::move(servers));
}

}  // namespace tavrin::http
