// The user's settings: which endings of a run tell the user, what is kept of
// protection for the next start and when, the resume after a restart, and
// the page's switches, over an in-memory store and a recording desktop.
#include "service/user_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "service/errors.h"
#include "service/fakes.h"
#include "service/front_service.h"

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::FakeService;
using test::RecordingApp;
using test::Timeline;
using Act = FakeService::Act;

// Checks which endings of a run are worth a notice, then how UserSettings applies that choice,
// keeps the last state and offers the resume. The Settings fixture joins a runner and a front
// service to an in-memory store, a fake sign-in entry and a notifier that fills a list. A test
// scripts the runner with Runs, starts it through front, and reads back the store and Shown().
// Start returns when the run ends, so runs that last go on another thread, and the test waits for
// "started" before ending them. Tests needing a fresh resume or a blocked fetch build their own
// UserSettings.
TEST(Notices, OnlyEndingsTheUserDidNotAskForTellTheUser) {
  const core::Error refused =
      core::Wrap("error creating service",
                 core::Wrap("failed to dial vexdns controller", core::NewError("no such file")));
  // Like refused, this is a failure with started false. What sets it apart is the
  // ErrContextAlready inside, which must be recognised through the wrapping.
  const core::Error already = core::Wrap("error creating service context", ErrContextAlready());
  const core::Error lost = core::NewError("vexdns control connection lost");
  // Also wrapped, so the user's stop has to be found in the chain of errors and not just at its
  // top.
  const core::Error canceled = core::Wrap("run", core::Canceled());
  struct Case {
    const char* what;
    RunEnd end;
    core::Result<void> result;
    Notice notice;
  };
  // The flags weigh differently: shuttingDown silences even a lost connection, while refusedBefore
  // silences a further refusal but not the loss of a run that did start, as the last row shows.
  const Case cases[] = {
      {"the agent went away", {.started = true}, core::Fail(lost), Notice::ProtectionEnded},
      {"the user stopped", {.started = true}, core::Fail(canceled), Notice::None},
      {"ended without error", {.started = true}, {}, Notice::None},
      {"the program quits",
       {.started = true, .shuttingDown = true},
       core::Fail(lost),
       Notice::None},
      {"no agent", {}, core::Fail(refused), Notice::StartRefused},
      {"no agent, again", {.refusedBefore = true}, core::Fail(refused), Notice::None},
      {"a run is on", {}, core::Fail(already), Notice::None},
      {"lost after a refusal",
       {.started = true, .refusedBefore = true},
       core::Fail(lost),
       Notice::ProtectionEnded},
  };
  for (const Case& c : cases) EXPECT_EQ(NoticeFor(c.end, c.result), c.notice) << c.what;
  EXPECT_EQ(TextOf(Notice::ProtectionEnded).title, "محافظت تاورین قطع شد");
  EXPECT_EQ(TextOf(Notice::StartRefused).title, "محافظت تاورین روشن نشد");
}

TEST(Notices, AnUpdateIsRequiredWhenThePagesVersionSortsBeforeTheMinimum) {
  // The rows follow text order: 1.1.0-beta extends 1.1.0, sorts after it and requires an update,
  // while 1.1 is a prefix of it and sorts before. An empty minimum requires nothing.
  for (auto [min, required] :
       std::initializer_list<std::pair<const char*, bool>>{{"1.2.0", true},
                                                           {"1.10.0", true},
                                                           {"10.0.0", true},
                                                           {"1.1.0-beta", true},
                                                           {"1.1.0", false},
                                                           {"1.1", false},
                                                           {"1.0.9", false},
                                                           {"", false}}) {
    config::RemoteConfigType remote;
    remote.MinVersion = min;
    EXPECT_EQ(RequiresUpdate(remote, kUiVersion), required) << min;
  }
}

#ifndef _WIN32
// The version the page compares is the page's own (the sources are read on
// Linux; the Windows build holds the same constant).
TEST(Notices, ThePagesVersionIsTheOneThePageHas) {
  // If the file cannot be opened, text stays empty and the search below fails, so a moved
  // config.ts is noticed.
  std::ifstream in(std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / ".." / "frontend" / "src" /
                   "config.ts");
  std::stringstream text;
  text << in.rdbuf();
  // The whole declaration is matched, with its quotes and semicolon, so a change of formatting in
  // config.ts fails this test as well as a change of version.
  EXPECT_NE(text.str().find("export const UI_VERSION = \"" + std::string(kUiVersion) + "\";"),
            std::string::npos)
      << text.str();
}
#endif

// The store as a map; a key can be made to fail.
class MapStore {
 public:
  // Both functions capture this, so the MapStore must outlive every UserSettings that was given
  // them. A key that was never stored loads as JSON null without an error, which keeps "not set"
  // apart from "disk gone".
  SettingsStore Store() {
    return {.Load = [this](const std::string& key) -> core::Result<json> {
              std::lock_guard lock(mu_);
              if (failing_.count(key)) return core::Fail("disk gone");
              auto it = values_.find(key);
              return it == values_.end() ? json() : it->second;
            },
            .Save = [this](const std::string& key, const json& value) -> core::Result<void> {
              std::lock_guard lock(mu_);
              if (failing_.count(key)) return core::Fail("disk gone");
              values_[key] = value;
              // Counted after the write, so a refused save does not count. Put leaves the count
              // alone, which means Saves reports just what went through the store's Save function.
              ++saves_[key];
              return {};
            }};
  }
  void Put(const std::string& key, json value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  // Ignores failing_, so a test can look at a key's value even after making that key fail.
  json Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? json() : it->second;
  }
  int Saves(const std::string& key) {
    std::lock_guard lock(mu_);
    return saves_[key];
  }
  // Affects loading and saving alike, and lasts as long as the store, since nothing takes a key
  // out of failing_.
  void Fail(const std::string& key) {
    std::lock_guard lock(mu_);
    failing_.insert(key);
  }

 private:
  // Guards the three containers below: a run on another thread saves while the test reads.
  std::mutex mu_;
  std::map<std::string, json> values_;
  std::map<std::string, int> saves_;
  std::set<std::string> failing_;
};

// A sign-in entry in memory: made, removed by hand, failing on request.
class FakeEntry final : public autostart::Entry {
 public:
  core::Result<bool> Exists() override { return there; }
  core::Result<void> Make() override {
    // Returns before touching there, so a refused Make leaves the entry as it was.
    if (failMake) return core::Fail("access denied");
    there = true;
    return {};
  }
  core::Result<void> Remove() override {
    there = false;
    return {};
  }
  // Tests set this directly to play an entry removed outside the program.
  bool there = false;
  bool failMake = false;
};

// The members are built in the order they are declared, and the constructor's body joins them
// afterwards. The initializer of settings uses store, entry and world, so those must stay above
// it, as timeline must stay above app and runner above front.
struct Settings : testing::Test {
  Settings() {
    world.logger.SetOutputs({timeline});
    front->SetApp(app);
    front->SetSettings(settings);
  }

  // Each start builds one sub-service that does `act`; a null act fails to build.
  void Runs(std::optional<Act> act,
            core::Error failure = core::NewError("vexdns control connection lost")) {
    // act and failure are captured by value because the factory is called at a later start, after
    // Runs has returned.
    runner->WithService(
        [act, failure](const config::StaticConfigType&,
                       const ServiceStartReq&) -> core::Result<std::shared_ptr<IService>> {
          // Failing to build the sub-service is what makes a start refused, as opposed to a run
          // that starts and then fails.
          if (!act)
            return core::Fail(
                core::Wrap("failed to dial vexdns controller", core::NewError("refused")));
          return std::make_shared<FakeService>("Scripted", *act, failure);
        });
  }
  // Returns a copy made under the lock, since notify may add to the list from the thread of a run.
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu);
    return shown;
  }

  test::World world;
  std::mutex mu;
  std::vector<std::string> shown;
  // Handed out by pointer below, so a test that changes MinVersion here changes what the next
  // fetch sees.
  config::RemoteConfigType remote;
  std::atomic<int> remoteWaits{0};
  bool debug = false;
  MapStore store;
  std::shared_ptr<FakeEntry> entry = std::make_shared<FakeEntry>();
  // debugOn reads the flag at each call, so a test can flip debug after the settings are built.
  std::shared_ptr<UserSettings> settings = std::make_shared<UserSettings>(UserSettings::Deps{
      .store = store.Store(),
      .notify =
          [this](const std::string& title, const std::string& body) {
            std::lock_guard lock(mu);
            shown.push_back(title + "|" + body);
          },
      .signIn = entry,
      .debugOn = [this] { return debug; },
      .remoteConfig =
          [this](const core::Context&) -> core::Result<const config::RemoteConfigType*> {
        ++remoteWaits;
        return &remote;
      },
      .logger = log::GetLogger(world.logger, "service"),
  });
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(timeline);
  std::shared_ptr<TavrinService> runner = world.Runner();
  std::shared_ptr<FrontService> front = world.Front(runner, test::FixedRemote());
};

// Both modes are 1, unlike the zero defaults, so a mode lost on the way to the store would show.
const ServiceStartReq kProDynamic{
    .IpMode = IPType::DYNAMIC_IP_TYPE, .TavrinMode = Mode::PRO_MODE, .UpdateLink = "https://u/1"};

TEST_F(Settings, ARunIsKeptOnFromItsStartAndOffAfterTheUsersStop) {
  store.Put(kShowNotificationsKey, true);
  Runs(Act::WaitForStop);
  auto run = std::async(std::launch::async, [&] { front->Start(kProDynamic); });
  app->WaitFor("started");
  // Kept by the time the page hears it: a crash now brings it back.
  EXPECT_EQ(store.Get(kLastProtectionKey), (json{{"On", true}, {"IpMode", 1}, {"TavrinMode", 1}}));
  // Must come before run.get(): the sub-service waits for a stop, so waiting for the run first
  // would hang.
  front->Stop();
  run.get();
  // The whole object is compared, so the stop must also drop the two modes kept at the start.
  EXPECT_EQ(store.Get(kLastProtectionKey), (json{{"On", false}}));
  EXPECT_TRUE(Shown().empty()) << "the user's own stop tells nothing";
}

TEST_F(Settings, TheProgramsEndKeepsTheRunOnForTheNextStart) {
  store.Put(kShowNotificationsKey, true);
  Runs(Act::WaitForStop);
  auto run = std::async(std::launch::async, [&] { front->Start(kProDynamic); });
  app->WaitFor("started");
  // Ends the same kind of run as in the test above, but through the program's shutdown, so the
  // kept state stays on.
  front->OnShutdown();
  run.get();
  EXPECT_EQ(store.Get(kLastProtectionKey)["On"], true);
  EXPECT_TRUE(Shown().empty());
  // Written once for the run, not again for a state it already has.
  EXPECT_EQ(store.Saves(kLastProtectionKey), 1);
}

TEST_F(Settings, EndingsTheUserDidNotAskForAreToldOnlyWithNotificationsOn) {
  Runs(Act::FailAtOnce);
  // Can be called on this thread, because the sub-service fails at once and the run ends by
  // itself.
  front->Start(kProDynamic);
  EXPECT_TRUE(Shown().empty()) << "notifications are off by default";
  // The state is kept whether or not notifications are on; the switch decides only about telling.
  EXPECT_EQ(store.Get(kLastProtectionKey), (json{{"On", false}}));

  settings->SetShowNotifications(true);
  EXPECT_EQ(store.Get(kShowNotificationsKey), true);
  front->Start(kProDynamic);
  const NoticeText ended = TextOf(Notice::ProtectionEnded);
  // A single entry: the first ending, silent at the time, is not told later when the switch goes
  // on.
  EXPECT_EQ(Shown(), std::vector<std::string>{ended.title + "|" + ended.body});
}

TEST_F(Settings, ARefusedStartIsToldOnceUntilARunStarts) {
  store.Put(kShowNotificationsKey, true);
  // A second runner lets one run succeed while the first keeps its failing factory. Both fronts
  // share settings, so the run through retry also lets front's next refusal be told.
  auto runner2 = world.Runner();
  // The page sends the start again every second while it waits.
  Runs(std::nullopt);
  // Three refusals give one notice, the later two being repeats.
  for (int i = 0; i < 3; ++i) front->Start(kProDynamic);
  const NoticeText refused = TextOf(Notice::StartRefused);
  EXPECT_EQ(Shown(), std::vector<std::string>{refused.title + "|" + refused.body});
  EXPECT_TRUE(store.Get(kLastProtectionKey).is_null()) << "a refused start changes nothing kept";

  // A run that starts, then a refusal again: told again.
  auto retry = world.Front(runner2, test::FixedRemote());
  retry->SetApp(app);
  retry->SetSettings(settings);
  runner2->WithService([](const config::StaticConfigType&,
                          const ServiceStartReq&) -> core::Result<std::shared_ptr<IService>> {
    return std::make_shared<FakeService>("Once", Act::ReturnAtOnce);
  });
  auto run = std::async(std::launch::async, [&] { retry->Start(kProDynamic); });
  app->WaitFor("started");
  EXPECT_EQ(store.Get(kLastProtectionKey)["On"], true);
  retry->Stop();
  run.get();
  front->Start(kProDynamic);
  // One notice from the first three refusals and one from the refusal after the run; the stopped
  // run adds none.
  EXPECT_EQ(Shown().size(), 2u);
}

TEST_F(Settings, TheResumeComesOnceWhenTheSwitchAndTheLastStateAreOn) {
  struct Case {
    const char* what;
    json protectOnStart, last;
    bool resumed;
  };
  // nullptr means the key is not stored at all, which must act like off. The last two rows hold
  // values that cannot be read as a state, and these resume nothing instead of falling back to
  // default modes.
  const Case cases[] = {
      {"both on", true, {{"On", true}, {"IpMode", 0}, {"TavrinMode", 1}}, true},
      {"switch off", false, {{"On", true}, {"IpMode", 0}, {"TavrinMode", 1}}, false},
      {"switch never set", nullptr, {{"On", true}, {"IpMode", 0}, {"TavrinMode", 1}}, false},
      {"last off", true, {{"On", false}}, false},
      {"no last state", true, nullptr, false},
      {"a last state of another shape", true, "on", false},
      {"a mode that is no number", true, {{"On", true}, {"TavrinMode", "pro"}}, false},
  };
  for (const Case& c : cases) {
    MapStore cold;
    if (!c.protectOnStart.is_null()) cold.Put(kProtectOnStartKey, c.protectOnStart);
    if (!c.last.is_null()) cold.Put(kLastProtectionKey, c.last);
    int waits = 0;
    // A new object for each row, because a resume is given once per UserSettings and an earlier
    // row would use it up.
    UserSettings fresh({.store = cold.Store(),
                        .notify = {},
                        .signIn = nullptr,
                        .debugOn = {},
                        .remoteConfig = [&](const core::Context&)
                            -> core::Result<const config::RemoteConfigType*> {
                          ++waits;
                          return &remote;
                        },
                        .logger = log::GetLogger(world.logger, "service")});
    auto req = fresh.TakeResume();
    EXPECT_EQ(req.has_value(), c.resumed) << c.what;
    // The remote configuration first, as for a click; none when nothing resumes.
    EXPECT_EQ(waits, c.resumed ? 1 : 0) << c.what;
    if (req) {
      // The resumed row stored TavrinMode 1 and IpMode 0. The modes differ, so swapping them would
      // fail here.
      EXPECT_EQ(req->TavrinMode, Mode::PRO_MODE);
      EXPECT_EQ(req->IpMode, IPType::STATIC_IP_TYPE);
    }
    EXPECT_FALSE(fresh.TakeResume()) << c.what << ": a reloaded page resumes nothing";
  }
}

TEST_F(Settings, ThePageOperationsReadAndChangeTheSwitches) {
  // Calls go through the page's table of operations, with arguments as a JSON array, so this also
  // covers the operation names and the conversion to and from JSON.
  auto ops = Bindings(front);
  auto get = [&] { return *ops.at("GetSettings")(json::array()); };
  EXPECT_EQ(get(), (json{{"ShowNotifications", false},
                         {"StartAtSignIn", false},
                         {"ProtectOnStart", false},
                         {"DebugOutput", false}}));
  ASSERT_TRUE(ops.at("SetShowNotifications")(json::array({true})));
  ASSERT_TRUE(ops.at("SetProtectOnStart")(json::array({true})));
  // The answer is the state of the entry after the change, not an echo of the argument; the
  // refused change further down answers false to true.
  EXPECT_EQ(*ops.at("SetStartAtSignIn")(json::array({true})), true);
  debug = true;
  EXPECT_EQ(get(), (json{{"ShowNotifications", true},
                         {"StartAtSignIn", true},
                         {"ProtectOnStart", true},
                         {"DebugOutput", true}}));
  // The entry removed by hand shows off.
  entry->there = false;
  // Start at sign-in is read from the entry itself each time, so no stored copy can disagree with
  // it.
  EXPECT_EQ(get()["StartAtSignIn"], false);
  // A refused change shows what is there, and is logged.
  entry->failMake = true;
  EXPECT_EQ(*ops.at("SetStartAtSignIn")(json::array({true})), false);
  EXPECT_EQ(timeline
                ->Matching({"level=error", "msg=\"error changing the sign-in entry\"",
                            "error=\"access denied\""})
                .size(),
            1u);
  // A string is refused as an argument and not taken as true.
  EXPECT_FALSE(ops.at("SetShowNotifications")(json::array({"yes"})));

  store.Put(kLastProtectionKey, json{{"On", true}, {"IpMode", 1}, {"TavrinMode", 0}});
  // This works because ProtectOnStart was switched on above. The page receives the two modes
  // without the On flag, and null once the resume has been taken.
  EXPECT_EQ(*ops.at("TakeResume")(json::array()), (json{{"IpMode", 1}, {"TavrinMode", 0}}));
  EXPECT_EQ(*ops.at("TakeResume")(json::array()), nullptr);
}

TEST_F(Settings, AnUnreadableStoreShowsTheSwitchesOffAndLogs) {
  store.Fail(kShowNotificationsKey);
  store.Fail(kProtectOnStartKey);
  EXPECT_FALSE(settings->Get().ShowNotifications);
  // The failed save reaches the caller as no error; the log line checked below is its trace.
  settings->SetProtectOnStart(true);
  // Matched by key as well, since ProtectOnStart fails too and its own log lines must not be
  // counted here.
  EXPECT_EQ(timeline->Matching({"msg=\"error reading setting\"", "key=ShowNotifications"}).size(),
            1u);
  EXPECT_EQ(timeline->Matching({"msg=\"error storing setting\"", "key=ProtectOnStart"}).size(), 1u);
  // The switch cannot be read, so it counts as off and there is nothing to resume.
  EXPECT_FALSE(settings->TakeResume());
}

TEST_F(Settings, ARequiredUpdateIsToldWithNotificationsOn) {
  remote.MinVersion = "1.2.0";
  // Returns at once here because the fixture's fetch does not block. Of the three calls, the first
  // is silent as notifications are off and the third as 1.0.0 requires no update, leaving one
  // notice.
  settings->WatchRemoteConfig();
  EXPECT_TRUE(Shown().empty());
  store.Put(kShowNotificationsKey, true);
  settings->WatchRemoteConfig();
  remote.MinVersion = "1.0.0";
  settings->WatchRemoteConfig();
  EXPECT_EQ(Shown(),
            std::vector<std::string>{RequiredUpdateText().title + "|" + RequiredUpdateText().body});
}

// The watch for a required update waits for the remote configuration with
// the settings' own context: the program's shutdown ends it, and so does a
// fetch that gave up, without telling anything.
TEST_F(Settings, TheUpdateWatchEndsAtShutdownOrWhenTheFetchGaveUp) {
  // With notifications on, silence at the end can come only from the missing configuration, not
  // from the switch.
  store.Put(kShowNotificationsKey, true);
  for (bool givesUp : {false, true}) {
    UserSettings waiting({.store = store.Store(),
                          .notify =
                              [this](const std::string& title, const std::string&) {
                                std::lock_guard lock(mu);
                                shown.push_back(title);
                              },
                          .signIn = nullptr,
                          .debugOn = {},
                          .remoteConfig = [givesUp](const core::Context& ctx)
                              -> core::Result<const config::RemoteConfigType*> {
                            if (givesUp) return core::Fail("fetch given up");
                            // Blocks until the context ends, and only then is there an error for
                            // the next line to dereference.
                            ctx.Wait();
                            return core::Fail(*ctx.Err());
                          },
                          .logger = log::GetLogger(world.logger, "service")});
    // The future is declared after waiting, so it is destroyed first and joins the thread that
    // uses waiting by reference. A watch that did not end would hang the test there.
    auto watch = std::async(std::launch::async, [&] { waiting.WatchRemoteConfig(); });
    if (!givesUp) {
      // Shows the watch is still blocked before the shutdown, so its end below is the work of
      // ShuttingDown.
      EXPECT_EQ(watch.wait_for(100ms), std::future_status::timeout) << "it waits for the document";
      waiting.ShuttingDown();
    }
    EXPECT_EQ(watch.wait_for(10s), std::future_status::ready) << "gives up: " << givesUp;
  }
  // Covers both rounds, as the two objects write to the same list.
  EXPECT_TRUE(Shown().empty());
}

// Without settings (a front service of its own) the switches read off and
// debug output reads the logger's level.
TEST(FrontWithoutSettings, TheSwitchesReadOffAndDebugTheLoggersLevel) {
  test::World world;
  auto front = world.Front(world.Runner(), test::FixedRemote());
  // The level is changed after front is made, so DebugOutput has to follow the logger at each
  // read.
  world.logger.SetLevel(log::Level::DEBUG_LEVEL);
  EXPECT_TRUE(front->GetSettings().DebugOutput);
  world.logger.SetLevel(log::Level::WARNING_LEVEL);
  EXPECT_FALSE(front->GetSettings().DebugOutput);
  // With no settings there is no entry to make, so the answer is off even when on was asked for.
  EXPECT_FALSE(front->SetStartAtSignIn(true));
  EXPECT_EQ(front->TakeResume(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::service
