// The link updater against scripted endpoints: which checks call the update
// link, what each answer makes of the status and of the last accepted IP,
// and how ticks behave while a check is slow.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/redact.h"
#include "service/fakes.h"
#include "service/link_updater_service.h"

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMyIp = "https://myip.tavrin.test/";
const std::string kLink = "https://tavrin.test/update/k3y-9d2e";

RemoteConfigSource fixedRemote() {
  static const config::RemoteConfigType doc = [] {
    config::RemoteConfigType d;
    d.MyIpEndpoint = kMyIp;
    return d;
  }();
  return [](const core::Context&) -> core::Result<const config::RemoteConfigType*> { return &doc; };
}

// Answers each URL from its own queue (nullopt: a failed request) and keeps
// when each call started and ended.
class Endpoints {
 public:
  using Answer = std::optional<std::string>;
  void Push(const std::string& url, Answer answer, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    queues_[url].push_back({std::move(answer), delay});
  }
  // The answer when a queue runs dry.
  void Always(const std::string& url, Answer answer) {
    std::lock_guard lock(mu_);
    fallback_[url] = std::move(answer);
  }
  HttpGet Get() {
    return [this](const core::Context& ctx, const std::string& url) -> core::Result<std::string> {
      Step step;
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        auto& q = queues_[url];
        if (!q.empty()) {
          step = q.front();
          q.pop_front();
        } else {
          step.answer = fallback_.contains(url) ? fallback_[url] : Answer{};
        }
        index = calls_.size();
        calls_.push_back({url, Clock::now(), {}});
      }
      ctx.WaitFor(step.delay);
      {
        std::lock_guard lock(mu_);
        calls_[index].ended = Clock::now();
      }
      changed_.notify_all();
      if (auto err = ctx.Err()) return core::Fail(*err);
      if (!step.answer) return core::Fail("dial tcp: connection refused");
      return *step.answer;
    };
  }
  struct Call {
    std::string url;
    Clock::time_point started, ended;
  };
  std::vector<Call> Calls(const std::string& url) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.url == url) out.push_back(c);
    return out;
  }
  void WaitForEnded(const std::string& url, std::size_t n) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      std::size_t ended = 0;
      for (const auto& c : calls_) ended += c.url == url && c.ended != Clock::time_point{};
      return ended >= n;
    });
  }

 private:
  struct Step {
    Answer answer;
    std::chrono::milliseconds delay{0};
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Step>> queues_;
  std::map<std::string, Answer> fallback_;
  std::vector<Call> calls_;
};

struct LinkUpdater : testing::Test {
  LinkUpdater() {
    logger.SetOutputs({timeline});
    logger.SetLevel(log::Level::DEBUG_LEVEL);
  }

  LinkUpdaterService Make(std::chrono::nanoseconds interval = 10s) {
    return LinkUpdaterService(Mode::PRO_MODE, kLink, interval, IPType::DYNAMIC_IP_TYPE,
                              fixedRemote(), endpoints.Get(), logger);
  }

  std::shared_ptr<test::Timeline> timeline = std::make_shared<test::Timeline>();
  log::Logger logger;
  Endpoints endpoints;
};

TEST_F(LinkUpdater, EachCheckCallsTheLinkOnlyWhenTheIpDiffersFromTheLastAccepted) {
  using Answer = Endpoints::Answer;
  struct Step {
    Answer myIp;
    std::optional<Answer> update;  // nullopt: the link must not be called
    UpdateStatus status;
    std::string lastIP;  // afterwards
  };
  const std::vector<Step> steps = {
      // An empty body equals the empty last IP of a new run.
      {"", std::nullopt, UpdateStatus::SUCCESS_STATUS, ""},
      {"198.51.100.1", "ok", UpdateStatus::SUCCESS_STATUS, "198.51.100.1"},
      {"198.51.100.1", std::nullopt, UpdateStatus::SUCCESS_STATUS, "198.51.100.1"},
      // Bodies are compared whole, untrimmed.
      {"198.51.100.1\n", "", UpdateStatus::SUCCESS_STATUS, "198.51.100.1\n"},
      {Answer{}, std::nullopt, UpdateStatus::ERROR_STATUS, "198.51.100.1\n"},
      {"198.51.100.2", "out of the range", UpdateStatus::OUT_OF_RANGE_STATUS, "198.51.100.1\n"},
      {"198.51.100.2", "in the range", UpdateStatus::IN_RANGE_STATUS, "198.51.100.1\n"},
      {"198.51.100.2", "invalid", UpdateStatus::INVALID_STATUS, "198.51.100.1\n"},
      {"198.51.100.2", "Invalid", UpdateStatus::SUCCESS_STATUS, "198.51.100.2"},
      {"198.51.100.3", Answer{}, UpdateStatus::ERROR_STATUS, "198.51.100.2"},
      {"198.51.100.3", "invalid\n", UpdateStatus::SUCCESS_STATUS, "198.51.100.3"},
  };
  LinkUpdaterService updater = Make();
  const log::Entry startLogger = log::GetLogger(logger, "service", "LinkUpdaterService.Start");
  std::size_t linkCalls = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    endpoints.Push(kMyIp, s.myIp);
    if (s.update) endpoints.Push(kLink, *s.update);
    EXPECT_EQ(updater.maybeUpdate(core::Context(), startLogger), s.status) << "step " << i;
    linkCalls += s.update.has_value();
    EXPECT_EQ(endpoints.Calls(kLink).size(), linkCalls) << "step " << i;
    EXPECT_EQ(updater.getLastIP(), s.lastIP) << "step " << i;
  }
  EXPECT_EQ(endpoints.Calls(kMyIp).size(), steps.size());
}

TEST_F(LinkUpdater, LogsEachOutcomeWithoutTheLink) {
  LinkUpdaterService updater = Make();
  const log::Entry startLogger = log::GetLogger(logger, "service", "LinkUpdaterService.Start");
  endpoints.Push(kMyIp, "198.51.100.1");
  endpoints.Push(kLink, "in the range");
  endpoints.Push(kMyIp, Endpoints::Answer{});
  endpoints.Push(kMyIp, "198.51.100.1");
  endpoints.Push(kLink, Endpoints::Answer{});
  endpoints.Push(kMyIp, "198.51.100.1");
  endpoints.Push(kLink, "ok");
  endpoints.Push(kMyIp, "198.51.100.1");
  for (int i = 0; i < 5; ++i) updater.maybeUpdate(core::Context(), startLogger);

  struct Expected {
    std::string level, at, msg, error;
  };
  const std::vector<Expected> expected = {
      {"info", "LinkUpdaterService.maybeUpdate()", "link update required", ""},
      {"error", "LinkUpdaterService.maybeUpdate()", "bad update status: 1", ""},
      {"error", "LinkUpdaterService.maybeUpdate()", "error in isUpdateNeeded",
       "error getting realIP: error calling myip endpoint: dial tcp: connection refused"},
      {"info", "LinkUpdaterService.maybeUpdate()", "link update required", ""},
      {"error", "LinkUpdaterService.maybeUpdate()", "error in Update",
       "error updating: dial tcp: connection refused"},
      {"info", "LinkUpdaterService.maybeUpdate()", "link update required", ""},
      {"info", "LinkUpdaterService.maybeUpdate()", "link updated successfully", ""},
      {"debug", "LinkUpdaterService.Start()", "no link update required", ""},
  };
  std::vector<std::string> lines;
  for (const auto& l : timeline->Lines())
    if (test::FieldOf(l, "module") == "service") lines.push_back(l);
  ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(test::FieldOf(lines[i], "level"), expected[i].level) << lines[i];
    EXPECT_EQ(test::FieldOf(lines[i], "at"), expected[i].at) << lines[i];
    EXPECT_EQ(test::FieldOf(lines[i], "msg"), expected[i].msg) << lines[i];
    EXPECT_EQ(test::FieldOf(lines[i], "error"), expected[i].error) << lines[i];
  }
  for (const auto& l : timeline->Lines()) EXPECT_EQ(l.find("k3y-9d2e"), std::string::npos) << l;
}

// Only the link a run calls is hidden, and a link that is no link hides
// nothing: before, a link "e" turned every "e" of every later line into
// "REDACTED".
TEST_F(LinkUpdater, OnlyTheLinkInUseIsHiddenAndJunkHidesNothing) {
  const std::string line = R"(level=error msg="error in isUpdateNeeded" link=)";
  const std::string paid = "https://tavrin.test/update/p41d-tok3n";
  struct Case {
    Mode mode;
    IPType ip;
    std::string link;
    std::string hidden;  // of paid + " " + link, after the updater is made
  };
  const Case cases[] = {
      {Mode::PRO_MODE, IPType::DYNAMIC_IP_TYPE, "e", paid + " e"},
      {Mode::PRO_MODE, IPType::DYNAMIC_IP_TYPE, "https://other.test/u", paid + " REDACTED"},
      {Mode::PRO_MODE, IPType::DYNAMIC_IP_TYPE, " tavrin.test/update/abc123 ",
       paid + "  tavrin.test/update/abc123 "},
      // Not in use: the link set before stays hidden, the new one is not.
      {Mode::FREE_MODE, IPType::DYNAMIC_IP_TYPE, paid, "REDACTED REDACTED"},
      {Mode::PRO_MODE, IPType::STATIC_IP_TYPE, paid, "REDACTED REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // The link of an earlier paid run.
    LinkUpdaterService earlier(Mode::PRO_MODE, paid, 10s, IPType::DYNAMIC_IP_TYPE, fixedRemote(),
                               endpoints.Get(), logger);
    if (c.mode == Mode::PRO_MODE && c.ip == IPType::DYNAMIC_IP_TYPE) {
      LinkUpdaterService updater(c.mode, c.link, 10s, c.ip, fixedRemote(), endpoints.Get(), logger);
      EXPECT_EQ(core::Redact(paid + " " + c.link), c.hidden);
    } else {
      LinkUpdaterService updater(c.mode, "https://tavrin.test/update/0th3r-l1nk", 10s, c.ip,
                                 fixedRemote(), endpoints.Get(), logger);
      EXPECT_EQ(core::Redact(paid + " https://tavrin.test/update/0th3r-l1nk"),
                "REDACTED https://tavrin.test/update/0th3r-l1nk");
      EXPECT_EQ(core::Redact(paid + " " + paid), c.hidden);
    }
    EXPECT_EQ(core::Redact(line), line);
  }
  core::SetLinkSecret("");
}

// While a check runs, the ticks that fall are not queued up: one waits and is
// taken as soon as the check ends, the rest are dropped, and the ticks keep
// to their period.
TEST_F(LinkUpdater, TicksDuringASlowCheckCollapseIntoOne) {
  constexpr auto kPeriod = 400ms;
  endpoints.Always(kMyIp, "198.51.100.1");
  endpoints.Push(kMyIp, "198.51.100.1");          // at once
  endpoints.Push(kMyIp, "198.51.100.1", 1300ms);  // the first tick: three more fall
  endpoints.Always(kLink, "ok");
  LinkUpdaterService updater = Make(kPeriod);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto run = std::async(std::launch::async, [&, c = ctx] { return updater.Start(c); });

  endpoints.WaitForEnded(kMyIp, 4);
  cancel();
  ASSERT_TRUE(run.get());
  auto calls = endpoints.Calls(kMyIp);
  ASSERT_GE(calls.size(), 4u);
  const auto slowEnd = calls[1].ended;
  // The waiting tick runs at once; the next one keeps to the period, which
  // has 300 ms left to run (ticks at 400 ms steps from the first check's end).
  EXPECT_LT(calls[2].started - slowEnd, 150ms);
  EXPECT_GT(calls[3].started - slowEnd, 200ms);
}

TEST_F(LinkUpdater, StopEndsARequestInProgressAndTheLoop) {
  endpoints.Push(kMyIp, "198.51.100.1", 1h);
  LinkUpdaterService updater = Make();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto run = std::async(std::launch::async, [&, c = ctx] { return updater.Start(c); });
  timeline->WaitFor({"starting link updater"});
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(endpoints.Calls(kLink).size(), 0u);
  EXPECT_EQ(timeline->Matching({"level=info", "Context canceled. Stopping link updater."}).size(),
            1u);
}

}  // namespace
}  // namespace tavrin::service
