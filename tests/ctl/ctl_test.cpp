#include "ctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ctl/agent_end.h"

namespace ctl {
namespace {

using namespace ctl::test;

using json = nlohmann::json;
using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred done) {
  auto until = std::chrono::steady_clock::now() + kGenerous;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Describe(const core::Result<json>& r) {
  return r ? "data " + r->dump() : "error " + r.error().Message();
}

const StartRequest kServers{.DOH = {"https://doh.example/dns-query"}, .UDP = {"192.0.2.1:53"}};

Event StartEvent() {
  return {.Name = "start", .Data = kServers.ToJson(), .Reply = false};
}

// A client connected to an agent, over each kind of pipe an agent may serve.
class ClientTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto conn = winio::DialPipe(path);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    client = std::make_unique<Client>(std::move(*conn));
    agent = listener.Accept();
    ASSERT_TRUE(agent.Valid());
  }

  // A fresh connection, for each case of a table.
  void Reconnect() {
    client.reset();
    agent.Close();
    SetUp();
  }

  std::future<core::Result<json>> SendAsync(Event event,
                                            core::Context ctx = core::Context::Background()) {
    return std::async(std::launch::async,
                      [this, event = std::move(event), ctx] { return client->Send(ctx, event); });
  }

  // Send's result; a Send that hangs is released by closing, and fails the test.
  core::Result<json> Await(std::future<core::Result<json>>& send) {
    if (send.wait_for(kGenerous) != std::future_status::ready) {
      ADD_FAILURE() << "Send never returned";
      client->Close();
    }
    return send.get();
  }

  // Starts a "start" request and reads it at the agent, so that it is waiting.
  std::future<core::Result<json>> StartWaiting(core::Context ctx = core::Context::Background()) {
    auto send = SendAsync(StartEvent(), std::move(ctx));
    std::optional<std::string> line = agent.ReadLine();
    EXPECT_EQ(line, std::optional(StartEvent().Bytes().substr(0, StartEvent().Bytes().size() - 1)));
    return send;
  }

  // After bad input or the agent's end: the connection is gone for good.
  void ExpectEnded() {
    EXPECT_TRUE(WaitFor([&] { return client->Ended(); }));
    auto later = client->Send(core::Context::Background(), StartEvent());
    ASSERT_FALSE(later.has_value()) << Describe(later);
    EXPECT_TRUE(later.error().SameAs(core::FileClosed())) << later.error().Message();
    EXPECT_EQ(later.error().Message(), "file has already been closed");
  }

  PipeDir dir;
  std::string path = dir.Path("agent");
  AgentListener listener{path, GetParam()};
  std::unique_ptr<Client> client;
  AgentEnd agent;
};

INSTANTIATE_TEST_SUITE_P(Pipes, ClientTest, testing::ValuesIn(AgentKinds()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// ---------------------------------------------------------------------------
// Records and their wire form

TEST(EventBytes, CompactObjectWithNameDataReplyAndALineFeed) {
  struct Case {
    Event event;
    std::string want;
  };
  const Case cases[] = {
      {{.Name = "start", .Data = StartRequest{.DOH = {"a"}, .UDP = {"b"}}.ToJson()},
       "{\"name\":\"start\",\"data\":{\"DOH\":[\"a\"],\"UDP\":[\"b\"]},\"reply\":false}\n"},
      {{.Name = "start",
        .Data = StartRequest{.DOH = {"h1", "h2"}, .UDP = {"u1", "u2"}}.ToJson(),
        .Reply = true},
       "{\"name\":\"start\",\"data\":{\"DOH\":[\"h1\",\"h2\"],\"UDP\":[\"u1\",\"u2\"]},"
       "\"reply\":true}\n"},
      // No payload is written as null.
      {{.Name = "ping", .Data = nullptr}, "{\"name\":\"ping\",\"data\":null,\"reply\":false}\n"},
      {{}, "{\"name\":\"\",\"data\":null,\"reply\":false}\n"},
      // Text is escaped, so a line feed inside it does not end the event.
      {{.Name = "a\"b\\c", .Data = "x\ny"},
       "{\"name\":\"a\\\"b\\\\c\",\"data\":\"x\\ny\",\"reply\":false}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.event.Bytes(), c.want);

  // Text that is not UTF-8 cannot be encoded.
  EXPECT_EQ((Event{.Name = "\xff", .Data = nullptr}).Bytes(), "");
  EXPECT_EQ((Event{.Name = "x", .Data = {{"k", "\xc3"}}}).Bytes(), "");
}

TEST(StartResponseFillFrom, StrictTypesAndKeysWithoutRegardToCase) {
  const StartResponse before{.OK = true, .Err = "before"};
  struct Case {
    std::string value;
    std::optional<StartResponse> want;  // nullopt: fails
    std::string field;                  // named by the error
  };
  const Case cases[] = {
      {"null", before, ""},  // leaves the record as it is
      // A null field is an absent one: the record keeps its value.
      {R"({"OK":false,"Err":null})", StartResponse{false, "before"}, ""},
      {R"({"ok":null,"err":"x"})", StartResponse{true, "x"}, ""},
      {R"({"OK":false,"Err":"no servers"})", StartResponse{false, "no servers"}, ""},
      {R"({"ok":false,"err":"lower"})", StartResponse{false, "lower"}, ""},
      {R"({"oK":false})", StartResponse{false, "before"}, ""},  // a missing key keeps its field
      {R"({"ok":true,"OK":false})", StartResponse{false, "before"}, ""},  // exact name first
      {R"({"Other":1,"Err":"x"})", StartResponse{true, "x"}, ""},
      {R"({"OK":"true"})", std::nullopt, "OK"},  // no loose conversions
      {R"({"OK":1})", std::nullopt, "OK"},
      {R"({"ok":"false"})", std::nullopt, "OK"},
      {R"({"Err":5})", std::nullopt, "Err"},
      {R"({"err":["x"]})", std::nullopt, "Err"},
      {R"([true])", std::nullopt, ""},
      {R"("ok")", std::nullopt, ""},
      {R"(true)", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    StartResponse r = before;
    auto filled = r.FillFrom(json::parse(c.value));
    if (!c.want) {
      ASSERT_FALSE(filled.has_value());
      EXPECT_NE(filled.error().Message().find(c.field), std::string::npos)
          << filled.error().Message();
      continue;
    }
    ASSERT_TRUE(filled.has_value()) << filled.error().Message();
    EXPECT_EQ(r.OK, c.want->OK);
    EXPECT_EQ(r.Err, c.want->Err);
  }
}

TEST(StartRequestFillFrom, ListsOfTextByFieldName) {
  const StartRequest before{.DOH = {"old-doh"}, .UDP = {"old-udp"}};
  using List = std::vector<std::string>;
  struct Case {
    std::string value;
    std::optional<std::pair<List, List>> want;
    std::string field;
  };
  const Case cases[] = {
      {"null", std::pair(before.DOH, before.UDP), ""},
      {R"({"DOH":["a","b"],"UDP":["c"]})", std::pair(List{"a", "b"}, List{"c"}), ""},
      {R"({"doh":["x"],"DOH":["y"]})", std::pair(List{"y"}, before.UDP), ""},
      {R"({"Doh":["x"],"udp":[]})", std::pair(List{"x"}, List{}), ""},
      {R"({"DOH":null,"UDP":["c"]})", std::pair(before.DOH, List{"c"}), ""},
      {R"({"DOH":[1]})", std::nullopt, "DOH"},
      {R"({"DOH":["a",null]})", std::nullopt, "DOH"},
      {R"({"UDP":"c"})", std::nullopt, "UDP"},
      {R"({"udp":{"0":"c"}})", std::nullopt, "UDP"},
      {R"(["a"])", std::nullopt, ""},
      {R"(1)", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    StartRequest r = before;
    auto filled = r.FillFrom(json::parse(c.value));
    if (!c.want) {
      ASSERT_FALSE(filled.has_value());
      EXPECT_NE(filled.error().Message().find(c.field), std::string::npos)
          << filled.error().Message();
      continue;
    }
    ASSERT_TRUE(filled.has_value()) << filled.error().Message();
    EXPECT_EQ(r.DOH, c.want->first);
    EXPECT_EQ(r.UDP, c.want->second);
  }

  StartRequest back;
  ASSERT_TRUE(back.FillFrom(kServers.ToJson()).has_value());
  EXPECT_EQ(back.DOH, kServers.DOH);
  EXPECT_EQ(back.UDP, kServers.UDP);
}

// ---------------------------------------------------------------------------
// Requests and replies over the wire

TEST_P(ClientTest, StartExchange) {
  struct Case {
    std::string reply;
    std::optional<StartResponse> want;  // nullopt: the conversion fails naming "OK"
  };
  const Case cases[] = {
      {R"({"name":"start","data":{"OK":true,"Err":""},"reply":true})", StartResponse{true, ""}},
      {R"({"name":"start","data":{"OK":false,"Err":"bad servers"},"reply":true})",
       StartResponse{false, "bad servers"}},
      {R"({"name":"start","data":null,"reply":true})", StartResponse{false, ""}},
      {R"({"name":"start","reply":true})", StartResponse{false, ""}},
      {R"({"name":"start","data":{"ok":false,"err":"lower"},"reply":true})",
       StartResponse{false, "lower"}},
      // The event's own keys are matched without regard to case; unknown ones are ignored.
      {R"({"NAME":"start","Data":{"OK":true},"REPLY":true,"extra":[1,{"a":2}]})",
       StartResponse{true, ""}},
      // A null Err is an absent one, not a failed conversion.
      {R"({"name":"start","data":{"OK":true,"Err":null},"reply":true})", StartResponse{true, ""}},
      // Text that is not UTF-8 is read with replacement characters.
      {"{\"name\":\"start\",\"data\":{\"OK\":false,\"Err\":\"no \xff\xfeservers\xe2\x82\"},"
       "\"reply\":true}",
       StartResponse{false, "no \uFFFD\uFFFDservers\uFFFD\uFFFD"}},
      {R"({"name":"start","data":{"OK":"true","Err":""},"reply":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto send = StartWaiting();
    ASSERT_TRUE(agent.Write(c.reply + "\n"));
    auto data = Await(send);
    ASSERT_TRUE(data.has_value()) << Describe(data);
    StartResponse resp;
    auto filled = resp.FillFrom(*data);
    if (!c.want) {
      ASSERT_FALSE(filled.has_value());
      EXPECT_NE(filled.error().Message().find("OK"), std::string::npos) << filled.error().Message();
      continue;
    }
    ASSERT_TRUE(filled.has_value()) << filled.error().Message();
    EXPECT_EQ(resp.OK, c.want->OK);
    EXPECT_EQ(resp.Err, c.want->Err);
  }
  EXPECT_FALSE(client->Ended());
}

TEST_P(ClientTest, ANullEventIsIgnored) {
  auto send = StartWaiting();
  ASSERT_TRUE(
      agent.Write("null\n"
                  R"({"name":"start","data":{"OK":true},"reply":true})"
                  "\n"));
  auto data = Await(send);
  ASSERT_TRUE(data.has_value()) << Describe(data);
  EXPECT_EQ(*data, json::parse(R"({"OK":true})"));
  EXPECT_FALSE(client->Ended());
}

TEST_P(ClientTest, OnlyAReplyWithTheRequestsNameCompletesIt) {
  const std::string real = R"({"name":"start","data":"real","reply":true})";
  const std::string skipped[] = {
      R"({"name":"start","data":"skipped","reply":false})",
      R"({"name":"start","data":"skipped"})",
      R"({"name":"start","data":"skipped","reply":null})",
      R"({"name":"stop","data":"skipped","reply":true})",
      R"({"name":"Start","data":"skipped","reply":true})",  // names compare exactly
      R"({"name":"start ","data":"skipped","reply":true})",
      R"({"data":"skipped","reply":true})",
  };
  struct Delivery {
    const char* what;
    std::string separator;
    bool oneWrite;
  };
  const Delivery deliveries[] = {
      {"separate writes", "\n", false},
      {"one burst", "\n", true},
      {"one burst, nothing between", "", true},
      {"one burst, assorted whitespace", " \r\n\t ", true},
  };
  for (const Delivery& d : deliveries) {
    for (const std::string& s : skipped) {
      SCOPED_TRACE(std::string(d.what) + ": " + s);
      auto send = StartWaiting();
      if (d.oneWrite) {
        ASSERT_TRUE(agent.Write(s + d.separator + real + "\n"));
      } else {
        ASSERT_TRUE(agent.Write(s + d.separator));
        ASSERT_TRUE(agent.WaitConsumed());
        ASSERT_TRUE(agent.Write(real + "\n"));
      }
      auto data = Await(send);
      ASSERT_TRUE(data.has_value()) << Describe(data);
      EXPECT_EQ(*data, "real");
    }
  }
  EXPECT_FALSE(client->Ended());
}

TEST_P(ClientTest, EventsSplitOverManyReads) {
  // A skipped event and the reply, each cut into single bytes the client
  // reads one at a time.
  const std::string stream =
      R"({"name":"start","data":{"x":"}{\""},"reply":false} {"name":"start","data":{"OK":true,"Err":""},"reply":true})"
      "\n";
  auto send = StartWaiting();
  for (char c : stream) {
    ASSERT_TRUE(agent.Write(std::string_view(&c, 1)));
    ASSERT_TRUE(agent.WaitConsumed());
  }
  auto data = Await(send);
  ASSERT_TRUE(data.has_value()) << Describe(data);
  EXPECT_EQ(*data, json::parse(R"({"OK":true,"Err":""})"));
}

TEST_P(ClientTest, ImmediateRepliesAreNotLost) {
  // The agent answers each line the moment it has it.
  std::thread echo([&] {
    while (auto line = agent.ReadLine()) {
      json req = json::parse(*line);
      json reply = {{"name", req["name"]}, {"data", req["data"]}, {"reply", true}};
      if (!agent.Write(reply.dump() + "\n")) return;
    }
  });
  // From several threads at once, too: requests go one at a time, so none
  // takes another's reply.
  constexpr int kThreads = 3, kRounds = 300;
  std::vector<std::thread> senders;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Event e{.Name = "req" + std::to_string(t), .Data = i};
        // Bounded, so that a lost reply fails the test instead of hanging it.
        auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGenerous);
        auto data = client->Send(ctx, e);
        if (!data || *data != i) {
          ++wrong;
          return;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  client->Close();
  echo.join();
  EXPECT_EQ(wrong, 0);
}

TEST_P(ClientTest, BadInputClosesTheConnection) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"malformed object", "{\"name\":}\n"},
      {"malformed literal", R"({"name":"start","reply":tru})"
                            "\n"},
      {"not JSON, no line feed", "<oops>"},
      {"stray closing brace", "}"},
      {"reply of the wrong type", R"({"name":"start","data":1,"reply":"true"})"
                                  "\n"},
      {"name of the wrong type", R"({"name":["start"],"reply":true})"
                                 "\n"},
      {"not an object", "[{\"name\":\"start\",\"reply\":true}]\n"},
      {"a number", "42\n"},
      {"too deeply nested", R"({"name":"start","data":)" + deep +
                                R"(,"reply":true})"
                                "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    auto send = StartWaiting();
    agent.Write(c.input);  // may fail once the client has gone
    // The waiting request is released, and the client closed its end.
    auto data = Await(send);
    EXPECT_FALSE(data.has_value()) << Describe(data);
    EXPECT_TRUE(agent.SeesEnd());
    ExpectEnded();
  }
}

TEST_P(ClientTest, ValueOverOneMiBClosesTheConnectionAndNothingBeforeItIsLost) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string reply = R"({"name":"start","data":"first","reply":true})"
                            "\n";
  struct Case {
    const char* what;
    std::size_t size;  // of the second value, an event nobody waits for
    bool closes;
  };
  const Case cases[] = {
      {"at the limit", kMiB, false},
      {"just over", kMiB + 1, true},
      {"far over", 8 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    const std::string head = R"({"name":"other","reply":true,"data":")";
    const std::string tail = "\"}\n";
    const std::string big = head + std::string(c.size - head.size() - tail.size() + 1, 'a') + tail;
    ASSERT_EQ(big.size(), c.size + 1);  // the value and its line feed

    auto send = StartWaiting();
    // One burst: the reply, then the big value right behind it.
    std::thread writer([&] { agent.Write(reply + big); });
    auto data = Await(send);
    ASSERT_TRUE(data.has_value()) << Describe(data);
    EXPECT_EQ(*data, "first");
    if (c.closes) {
      EXPECT_TRUE(agent.SeesEnd());
      writer.join();
      ExpectEnded();
    } else {
      writer.join();
      // Still open: a second request gets its reply.
      auto next = StartWaiting();
      ASSERT_TRUE(agent.Write(R"({"name":"start","data":"second","reply":true})"
                              "\n"));
      auto second = Await(next);
      ASSERT_TRUE(second.has_value()) << Describe(second);
      EXPECT_EQ(*second, "second");
      EXPECT_FALSE(client->Ended());
    }
  }
}

TEST_P(ClientTest, WaitingSendIsReleasedByTheEndOfTheConnection) {
  struct Case {
    const char* what;
    bool agentCloses;
  };
  for (const Case& c : {Case{"agent closes", true}, Case{"client closes", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    auto send = StartWaiting();
    if (c.agentCloses) {
      agent.Close();
    } else {
      EXPECT_TRUE(client->Close().has_value());
    }
    auto data = Await(send);
    ASSERT_FALSE(data.has_value()) << Describe(data);
    EXPECT_FALSE(data.error().SameAs(core::Canceled()));
    if (!c.agentCloses) {
      EXPECT_TRUE(agent.SeesEnd());
    }
    ExpectEnded();
  }
}

TEST_P(ClientTest, WaitingSendIsReleasedByTheEndOfItsContext) {
  struct Case {
    const char* what;
    bool cancel;  // else a deadline
  };
  for (const Case& c : {Case{"canceled", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.what);
    auto [ctx, cancel] = c.cancel ? core::WithCancel(core::Context::Background())
                                  : core::WithTimeout(core::Context::Background(), 200ms);
    auto send = StartWaiting(ctx);
    if (c.cancel) cancel();  // from another thread than the one waiting
    auto data = Await(send);
    ASSERT_FALSE(data.has_value()) << Describe(data);
    const core::Error& want = c.cancel ? core::Canceled() : core::DeadlineExceeded();
    EXPECT_TRUE(data.error().SameAs(want)) << data.error().Message();

    // The connection goes on: the next request gets its own reply.
    auto next = StartWaiting();
    ASSERT_TRUE(agent.Write(R"({"name":"start","data":"next","reply":true})"
                            "\n"));
    auto again = Await(next);
    ASSERT_TRUE(again.has_value()) << Describe(again);
    EXPECT_EQ(*again, "next");
  }
  EXPECT_FALSE(client->Ended());
}

TEST_P(ClientTest, AWriteTheAgentNeverReadsEndsWithItsContext) {
  // Far more than any pipe or socket buffer holds, and an agent that reads nothing.
  StartRequest many;
  many.DOH.assign(100000, "https://doh.example/dns-query/with-a-long-path");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto send = SendAsync({.Name = "start", .Data = many.ToJson(), .Reply = false}, ctx);
  EXPECT_EQ(send.wait_for(100ms), std::future_status::timeout);  // the write is blocked
  cancel();
  auto data = Await(send);
  ASSERT_FALSE(data.has_value()) << Describe(data);
  EXPECT_TRUE(data.error().SameAs(core::Canceled())) << data.error().Message();
}

TEST_P(ClientTest, SendWithAnEndedContextWritesNothing) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto data = client->Send(ctx, {.Name = "start", .Data = nullptr, .Reply = false});
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().SameAs(core::Canceled())) << data.error().Message();
  // The next request is the first thing the agent reads (StartWaiting checks).
  auto next = StartWaiting();
  ASSERT_TRUE(agent.Write(R"({"name":"start","data":1,"reply":true})"
                          "\n"));
  auto got = Await(next);
  ASSERT_TRUE(got.has_value()) << Describe(got);
}

// ---------------------------------------------------------------------------
// Dialling by name

// A pipe name no other test uses.
std::string UniqueName() {
  static std::mt19937_64 random{std::random_device{}()};
  return "tavrin-test-" + std::to_string(random());
}

TEST(Dial, FindsTheAgentByName) {
  for (const std::string& kind : AgentKinds()) {
    SCOPED_TRACE(kind);
    const std::string name = UniqueName();
    AgentListener listener(PipePath(name), kind);
    auto client = Dial(name);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    AgentEnd agent = listener.Accept();
    ASSERT_TRUE(agent.Valid());
    auto send = std::async(std::launch::async, [&] {
      return (*client)->Send(core::Context::Background(), StartEvent());
    });
    EXPECT_EQ(agent.ReadLine(),
              std::optional(StartEvent().Bytes().substr(0, StartEvent().Bytes().size() - 1)));
    ASSERT_TRUE(agent.Write(R"({"name":"start","data":{"OK":true,"Err":""},"reply":true})"
                            "\n"));
    ASSERT_EQ(send.wait_for(kGenerous), std::future_status::ready);
    auto data = send.get();
    ASSERT_TRUE(data.has_value()) << Describe(data);
    EXPECT_EQ(*data, json::parse(R"({"OK":true,"Err":""})"));
  }

  // No agent: the transport's open error, unchanged and at once.
  const std::string absent = UniqueName();
  auto none = Dial(absent);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind("open " + PipePath(absent) + ": ", 0), 0u)
      << none.error().Message();
  EXPECT_FALSE(core::Is(none.error(), core::Timeout()));
}

}  // namespace
}  // namespace ctl
