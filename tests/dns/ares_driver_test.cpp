// The c-ares driver's loop on both systems, against a UDP server of the
// test's own on loopback: it ends when the queries are answered, at its
// deadline, or when woken from another thread, and the last two cancel what
// is left.
#include "dns/ares_driver.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tavrin::dns {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Socket = SOCKET;
void closeSocket(Socket s) {
  closesocket(s);
}
#else
using Socket = int;
void closeSocket(Socket s) {
  close(s);
}
#endif

// A UDP socket on 127.0.0.1 that takes every query; it answers each with
// NXDOMAIN while `answering`, and drops it otherwise.
class Server {
 public:
  explicit Server(bool answering) : answering_(answering) {
    Init();
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    // A datagram of its own ends the receive it waits in.
    const Socket poke = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    sendto(poke, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    closeSocket(poke);
    thread_.join();
    closeSocket(socket_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_; }

 private:
  void serve() {
    char buf[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const int n = static_cast<int>(
          recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen));
      if (stop_ || n < 12) continue;
      ++queries_;
      if (!answering_) continue;
      buf[2] = static_cast<char>(buf[2] | 0x80);        // a response
      buf[3] = static_cast<char>((buf[3] & 0xF0) | 3);  // NXDOMAIN
      sendto(socket_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  bool answering_;
  Socket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

struct ChannelCloser {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelCloser>;

// A channel that asks `server` only, waiting long for each try.
Channel channelTo(const std::string& server) {
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = 5000;
  options.tries = 3;
  char lookups[] = "b";
  options.lookups = lookups;
  char noFile[] = "/dev/null";
  options.resolvconf_path = noFile;
  ares_channel raw = nullptr;
  EXPECT_EQ(ares_init_options(&raw, &options,
                              ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                                  ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF),
            ARES_SUCCESS);
  EXPECT_EQ(ares_set_servers_ports_csv(raw, server.c_str()), ARES_SUCCESS);
  return Channel(raw);
}

struct Query {
  bool done = false;
  int status = -1;
};

void ask(ares_channel channel, Query& query) {
  ares_query(
      channel, "name.tavrin.test", 1 /* IN */, 1 /* A */,
      [](void* arg, int status, int, unsigned char*, int) {
        auto* q = static_cast<Query*>(arg);
        q->done = true;
        q->status = status;
      },
      &query);
}

TEST(AresDriver, EndsOnceTheQueriesAreAnswered) {
  Server server(/*answering=*/true);
  Channel channel = channelTo(server.Address());
  Query first, second;
  ask(channel.get(), first);
  ask(channel.get(), second);
  auto ended = Drive(channel.get(), [&] { return first.done && second.done; }, std::nullopt, {});
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, Ended::DONE);
  EXPECT_EQ(first.status, ARES_ENOTFOUND);
  EXPECT_EQ(second.status, ARES_ENOTFOUND);
}

TEST(AresDriver, ADeadlineCancelsWhatIsLeft) {
  Server server(/*answering=*/false);
  Channel channel = channelTo(server.Address());
  Query query;
  ask(channel.get(), query);
  auto ended = Drive(channel.get(), [&] { return query.done; }, Clock::now() + 300ms, {});
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, Ended::DEADLINE);
  EXPECT_TRUE(query.done);
  EXPECT_EQ(query.status, ARES_ECANCELLED);
  EXPECT_GE(server.Queries(), 1);
  // A deadline already past: nothing is waited for.
  Query late;
  ask(channel.get(), late);
  EXPECT_EQ(Drive(channel.get(), [&] { return late.done; }, Clock::now(), {}), Ended::DEADLINE);
  EXPECT_EQ(late.status, ARES_ECANCELLED);
}

// What another thread uses to stop a lookup (a context's end): it ends the
// wait at once, and every later one, for it stays woken.
TEST(AresDriver, AWakerFromAnotherThreadInterrupts) {
  Server server(/*answering=*/false);
  Channel channel = channelTo(server.Address());
  Waker waker;
  ASSERT_TRUE(waker.Ok()) << waker.Error();
  Query query;
  ask(channel.get(), query);
  std::thread wake([&] {
    std::this_thread::sleep_for(200ms);
    waker.Wake();
  });
  const Interrupt interrupts[] = {waker.AsInterrupt()};
  auto ended = Drive(
      channel.get(), [&] { return query.done; }, std::nullopt, interrupts);
  wake.join();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, Ended::INTERRUPTED);
  EXPECT_EQ(query.status, ARES_ECANCELLED);

  Query again;
  ask(channel.get(), again);
  EXPECT_EQ(Drive(
                channel.get(), [&] { return again.done; }, std::nullopt, interrupts),
            Ended::INTERRUPTED);
  EXPECT_EQ(again.status, ARES_ECANCELLED);
}

}  // namespace
}  // namespace tavrin::dns
