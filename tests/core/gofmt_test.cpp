#include "core/gofmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// Records as another module declares them: AppendPlusV in their own namespace.
namespace tavrin::testrecords {

struct SocketConfig {
  std::chrono::nanoseconds PingInterval;
  std::chrono::nanoseconds InitTimeout;
  std::chrono::seconds PingTimeout;
  std::string Name;
};

void AppendPlusV(std::string& out, const SocketConfig& s) {
  core::RecordPrinter(out)
      .Field("PingInterval", s.PingInterval)
      .Field("InitTimeout", s.InitTimeout)
      .Field("PingTimeout", s.PingTimeout)
      .Field("Name", s.Name);
}

struct Config {
  bool DevMode;
  SocketConfig Socket;
};

void AppendPlusV(std::string& out, const Config& c) {
  core::RecordPrinter(out).Field("DevMode", c.DevMode).Field("Socket", c.Socket);
}

struct Endpoint {
  std::string Host;
  std::uint16_t Port;
};

void AppendPlusV(std::string& out, const Endpoint& e) {
  core::RecordPrinter(out).Field("Host", e.Host).Field("Port", e.Port);
}

struct Route {
  std::vector<Endpoint> Endpoints;
  std::optional<Endpoint> Proxy;
  std::vector<std::string> Tags;
  std::int64_t Weight;
};

void AppendPlusV(std::string& out, const Route& r) {
  core::RecordPrinter(out)
      .Field("Endpoints", r.Endpoints)
      .Field("Proxy", r.Proxy)
      .Field("Tags", r.Tags)
      .Field("Weight", r.Weight);
}

struct Empty {};

void AppendPlusV(std::string& out, const Empty&) {
  core::RecordPrinter printer(out);
}

}  // namespace tavrin::testrecords

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;
using testrecords::Config;
using testrecords::Empty;
using testrecords::Endpoint;
using testrecords::Route;

// Expected texts are what Go's time.Duration.String() prints.
TEST(FormatDuration, MatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {5s, "5s"},
      {10s, "10s"},
      {1s + 1ns, "1.000000001s"},
      {1min, "1m0s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4005ms, "2h3m4.005s"},
      {100h + 30s, "100h0m30s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5µs"},
      {-1s, "-1s"},
      {-(1h + 1min + 1s), "-1h1m1s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(PlusV, NestedRecord) {
  Config c{false, {1s, 5s, 5s, "tvrnsocket"}};
  EXPECT_EQ(PlusV(c),
            "{DevMode:false Socket:{PingInterval:1s InitTimeout:5s PingTimeout:5s "
            "Name:tvrnsocket}}");
  c.DevMode = true;
  c.Socket.PingInterval = 1500ms;
  c.Socket.Name = "";
  EXPECT_EQ(PlusV(c),
            "{DevMode:true Socket:{PingInterval:1.5s InitTimeout:5s PingTimeout:5s Name:}}");
}

TEST(PlusV, ListsAndOptionals) {
  Route r{{{"a.example", 443}, {"b.example", 8080}}, std::nullopt, {"a", "b"}, -3};
  EXPECT_EQ(PlusV(r),
            "{Endpoints:[{Host:a.example Port:443} {Host:b.example Port:8080}] Proxy:<nil> "
            "Tags:[a b] Weight:-3}");

  r.Endpoints.clear();
  r.Proxy = Endpoint{"proxy", 3128};
  r.Tags = {"only"};
  EXPECT_EQ(PlusV(r), "{Endpoints:[] Proxy:&{Host:proxy Port:3128} Tags:[only] Weight:-3}");
}

TEST(PlusV, TopLevelValues) {
  EXPECT_EQ(PlusV(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(PlusV(std::vector<int>{}), "[]");
  EXPECT_EQ(PlusV(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1 2] []]");
  EXPECT_EQ(PlusV(std::optional<Endpoint>{}), "<nil>");
  EXPECT_EQ(PlusV(std::optional<Endpoint>{Endpoint{"h", 1}}), "&{Host:h Port:1}");
  EXPECT_EQ(PlusV(Empty{}), "{}");
  EXPECT_EQ(PlusV(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(PlusV(std::vector<std::chrono::milliseconds>{1500ms, 0ms}), "[1.5s 0s]");
}

}  // namespace
}  // namespace tavrin::core
