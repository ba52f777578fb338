// The front service as the page uses it: the tray callbacks' timing, what is
// logged for each outcome, the store operations' results, and the table of
// operations the page calls by name.
#include "service/front_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "localstorage/local_storage.h"
#include "service/fakes.h"
#include "support/temp_dir.h"

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::FakeService;
using test::FieldOf;
using test::RecordingApp;
using test::Timeline;
using Act = FakeService::Act;

// Start holds its caller until the run ends, so a test whose run waits for a stop goes through
// StartAsync and then waits for the "started" event. Tests whose start is refused or whose run
// ends by itself call Start directly and can check the timeline as soon as it returns.
struct Front : testing::Test {
  Front() {
    world.logger.SetOutputs({timeline});
    world.logger.SetLevel(log::Level::DEBUG_LEVEL);
    // Also registers the front service's shutdown task with the app, which the shutdown test
    // counts and runs.
    front->SetApp(app);
    front->SetStartCb([this] { timeline->Note("start callback"); });
    front->SetStopCb([this] { timeline->Note("stop callback"); });
  }

  // The store's file: as given, or none.
  void putStore(const std::optional<std::string>& content) {
    const std::string path = world.home.Join(localstorage::kFileName);
    // remove_all, since a test may have put a directory at this path; a missing path is no error.
    std::filesystem::remove_all(path);
    // An empty string still makes a file, of zero bytes, which LoadString reports as an error;
    // nullopt leaves no file at all.
    if (content) std::ofstream(path, std::ios::binary) << *content;
  }

  // Every start builds one sub-service that waits for the stop.
  void RegisterWaiting() {
    // The factory runs once for each start, so a later run gets a FakeService that has not ended
    // yet.
    runner->WithService([](const config::StaticConfigType&,
                           const ServiceStartReq&) -> core::Result<std::shared_ptr<IService>> {
      return std::make_shared<FakeService>("Waiting", Act::WaitForStop);
    });
  }
  // The future comes from std::async, so its destructor waits for the task: a test has to end the
  // run (Stop, Quit or ShutDown) before the future goes out of scope, or it hangs there.
  std::future<void> StartAsync() {
    return std::async(std::launch::async, [this] { front->Start(ServiceStartReq{}); });
  }
  std::vector<std::string> ErrorLines() const { return timeline->Matching({"level=error"}); }
  // Matches by substring, so `what` must not be part of another note's text.
  std::size_t Notes(const std::string& what) const {
    return timeline->Matching({"note " + what}).size();
  }

  test::World world;
  // Shared by the logger, the app and both tray callbacks, so log lines, events and notes can be
  // compared in one order. It has to stand before `app`, which takes it when constructed.
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(timeline);
  std::shared_ptr<TavrinService> runner = world.Runner();
  std::shared_ptr<FrontService> front = world.Front(runner, test::FixedRemote());
};

TEST_F(Front, AStartDuringARunCallsTheCallbackAndLogsTheRefusal) {
  RegisterWaiting();
  auto first = StartAsync();
  // Without this wait the second Start could come first and become the run itself, and would then
  // block the test.
  app->WaitFor("started");
  front->Start(ServiceStartReq{});  // refused at once
  // Two notes for two calls: the callback comes even for the start that is refused.
  EXPECT_EQ(Notes("start callback"), 2u);
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(FieldOf(errors[0], "msg"), "error starting tvrnService");
  EXPECT_EQ(FieldOf(errors[0], "error"), "error creating service context: context already exists");
  EXPECT_EQ(FieldOf(errors[0], "at"), "FrontService.Start()");
  // A timeout here means the future is still pending, so the refusal did not cancel the context of
  // the run in progress.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);  // the first run goes on

  front->Stop();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  // One note, from Stop itself: neither the refused start nor the end of the stopped run adds
  // another.
  EXPECT_EQ(Notes("stop callback"), 1u);
  // The stopped run's cancellation is no error.
  EXPECT_EQ(ErrorLines().size(), 1u);
  // The refused start sent the page no event of its own.
  EXPECT_EQ(app->Events(), (std::vector<std::string>{"started", "stopped"}));
}

TEST_F(Front, AFailedDialIsLoggedAndNothingStarts) {
  runner->WithService([](const config::StaticConfigType&,
                         const ServiceStartReq&) -> core::Result<std::shared_ptr<IService>> {
    // The factory itself fails, so there is no sub-service to run. Each layer puts its own text in
    // front: Wrap adds the dial message, and the start adds "error creating service".
    return core::Fail(core::Wrap("failed to dial vexdns controller",
                                 core::NewError("open /run/tavrindns-ctl: no such file")));
  });
  front->Start(ServiceStartReq{});
  EXPECT_EQ(Notes("start callback"), 1u);
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(FieldOf(errors[0], "error"),
            "error creating service: failed to dial vexdns controller: open /run/tavrindns-ctl: "
            "no such file");
  // No "started" and no "stopped" around the error, as the run never began.
  EXPECT_EQ(app->Events(), (std::vector<std::string>{"error"}));
  // Nothing runs: the tray goes back to off, as the page stays off.
  EXPECT_EQ(Notes("stop callback"), 1u);
}

// Before, a run that ended on its own left the tray on and the page told only
// "stopped", though nothing protected the machine.
TEST_F(Front, ARunThatEndsOnItsOwnTurnsTheTrayOffAndTellsThePage) {
  runner->WithService([](const config::StaticConfigType&,
                         const ServiceStartReq&) -> core::Result<std::shared_ptr<IService>> {
    // FailAtOnce returns its error while the context is still live, which is what tells this end
    // from a requested stop.
    return std::make_shared<FakeService>("Lost", Act::FailAtOnce,
                                         core::NewError("vexdns control connection lost"));
  });
  front->Start(ServiceStartReq{});
  EXPECT_EQ(app->Events(), (std::vector<std::string>{"started", "stopped", "error"}));
  std::vector<std::string> notes;
  // Cuts the 5 characters of "note " and the final newline: "note start callback\n" has 20, so
  // substr(5, 14) leaves "start callback".
  for (const auto& l : timeline->Lines())
    if (l.rfind("note ", 0) == 0) notes.push_back(l.substr(5, l.size() - 6));
  EXPECT_EQ(notes, (std::vector<std::string>{"start callback", "stop callback"}));
}

TEST_F(Front, StopWithoutARunOnlyWarnsThenCallsTheCallback) {
  front->Stop();
  std::vector<std::string> story;
  // Notes keep their text without the newline; log lines shrink to level and message. Nothing is
  // filtered out, so any further line logged during setup or Stop would fail the comparison.
  for (const auto& l : timeline->Lines())
    story.push_back(l.rfind("note ", 0) == 0 ? l.substr(0, l.size() - 1)
                                             : FieldOf(l, "level") + " " + FieldOf(l, "msg"));
  EXPECT_EQ(story, (std::vector<std::string>{"debug removing context", "warning no cancel function",
                                             "note stop callback"}));
}

TEST_F(Front, LoadStringGivesTextDefaultsOrNothing) {
  struct Case {
    std::optional<std::string> store;
    std::optional<std::string> def;
    std::string result;
    bool logged;
  };
  // The default stands in for a missing key and nothing else. A stored null gives "" without an
  // error, while a number or an empty file gives "" and one error line, even though "d" was
  // offered.
  const Case cases[] = {
      {R"({"UpdateLink":"https://u.test/x"})", "", "https://u.test/x", false},
      {"{}", "d", "d", false},
      {"{}", "", "", false},
      {"{}", std::nullopt, "", false},
      {R"({"UpdateLink":null})", "d", "", false},
      {R"({"UpdateLink":7})", "d", "", true},
      {"", "d", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store.value_or("<none>") + " default " + c.def.value_or("null"));
    putStore(c.store);
    // The timeline keeps the lines of earlier cases, so each case is measured by how many it adds.
    const std::size_t before = ErrorLines().size();
    EXPECT_EQ(front->LoadString("UpdateLink", c.def), c.result);
    EXPECT_EQ(ErrorLines().size(), before + (c.logged ? 1 : 0));
  }
  auto errors = ErrorLines();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(FieldOf(errors.back(), "msg"), "error in LoadString");
  // The logger's own line: no module or location.
  EXPECT_EQ(FieldOf(errors.back(), "module"), "");
  EXPECT_EQ(FieldOf(errors.back(), "at"), "");
}

TEST_F(Front, AnUnreadableStoreIsLoggedByEveryStoreOperation) {
  putStore(std::nullopt);
  // A directory under the file's name makes both reading and writing fail, whatever rights the
  // user running the test has.
  std::filesystem::create_directory(world.home.Join(localstorage::kFileName));
  EXPECT_EQ(front->LoadString("UpdateLink", "d"), "");
  front->StoreString("UpdateLink", "https://u.test/x");
  front->ClearStorage();
  std::vector<std::string> messages;
  for (const auto& l : ErrorLines()) messages.push_back(FieldOf(l, "msg"));
  EXPECT_EQ(messages, (std::vector<std::string>{"error in LoadString", "error in StoreString",
                                                "error in ClearStorage"}));
  putStore(std::nullopt);
}

TEST_F(Front, ShutdownStopsTheRunWithoutTheTrayCallback) {
  RegisterWaiting();
  // One task, registered by SetApp in the fixture's constructor, before any run exists.
  EXPECT_EQ(app->ShutdownTasks(), 1u);
  auto run = StartAsync();
  app->WaitFor("started");
  // Runs the task on this thread, after taking it off the app's list.
  app->ShutDown();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // Matching wants all three texts in the same line, so a success logged from elsewhere does not
  // count.
  auto done = timeline->Matching({"level=info", "msg=succeed", "FrontService.OnShutdown()"});
  EXPECT_EQ(done.size(), 1u);
  // Unlike Stop and Quit, this path leaves the tray alone.
  EXPECT_EQ(Notes("stop callback"), 0u);
}

// The application's end then ends the program, with code 0.
TEST_F(Front, QuitDuringARunStopsItAndEndsTheApplication) {
  RegisterWaiting();
  auto run = StartAsync();
  app->WaitFor("started");
  front->Quit();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the run goes on";
  EXPECT_EQ(app->Quits(), 1);
  // The tray is told before the application is.
  auto story = timeline->Matching({"note "});
  // The first of the three is the start callback, noted when the run began.
  ASSERT_EQ(story.size(), 3u);
  EXPECT_EQ(story[1], "note stop callback\n");
  EXPECT_EQ(story[2], "note application quit\n");
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Front, TheOperationsTableRefusesArgumentsThatDoNotFit) {
  auto ops = Bindings(front);
  struct Case {
    std::string op;
    json args;
    std::string error;
  };
  // The cases cover a wrong count, a field of the wrong type inside a record, arguments that are
  // no list, and plain values of the wrong type. Arguments are numbered from 1 in the messages, so
  // the 5 given to StoreString is argument 2.
  const Case cases[] = {
      {"Start", json::array(), "Start: received 0 arguments, expected 1"},
      {"Start", json::array({json{{"TavrinMode", "paid"}}}),
       "Start: argument 1: cannot decode ServiceStartReq.TavrinMode: want an integer, got string"},
      {"Stop", json::object(), "Stop: arguments must be a list"},
      {"StoreString", json::array({"UpdateLink", 5}), "StoreString: argument 2: expected a string"},
      {"LoadString", json::array({"UpdateLink"}), "LoadString: received 1 arguments, expected 2"},
      {"SetDev", json::array({"yes"}), "SetDev: argument 1: expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    auto result = ops.at(c.op)(c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
    // The message holds a space, so the logger writes it in quotes and the search text needs them
    // too.
    auto refused = timeline->Matching({"level=error", "msg=\"refused call\""});
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(FieldOf(refused.back(), "error"), c.error);
  }
  // Start and Stop were refused while their arguments were checked, before the front service could
  // call the tray.
  EXPECT_EQ(Notes("start callback") + Notes("stop callback"), 0u);
}

TEST_F(Front, TheOperationsTableCarriesCallsThrough) {
  auto ops = Bindings(front);
  putStore(std::nullopt);
  // An operation without a result answers with JSON null, which is what a default json() is.
  EXPECT_EQ(*ops.at("StoreString")(json::array({"UpdateLink", "https://u.test/x"})), json());
  EXPECT_EQ(*ops.at("LoadString")(json::array({"UpdateLink", nullptr})), "https://u.test/x");
  // Null texts read as empty ones, as the page's bridge has always sent them.
  EXPECT_EQ(*ops.at("StoreString")(json::array({"UpdateLink", nullptr})), json());
  // The key is there with an empty text, so the default is not used; once ClearStorage has removed
  // the key, the same call gives "d".
  EXPECT_EQ(*ops.at("LoadString")(json::array({"UpdateLink", "d"})), "");
  EXPECT_EQ(*ops.at("ClearStorage")(json::array()), json());
  EXPECT_EQ(*ops.at("LoadString")(json::array({"UpdateLink", "d"})), "d");

  ASSERT_TRUE(ops.at("SetDev")(json::array({true})));
  EXPECT_TRUE(world.logger.IsLevelEnabled(log::Level::DEBUG_LEVEL));

  RegisterWaiting();
  auto run = std::async(std::launch::async, [&] {
    // Every inner pair begins with a string, so nlohmann json reads the group as one object: the
    // list holds a single argument, the ServiceStartReq.
    return ops.at("Start")(json::array({{{"IpMode", 1}, {"TavrinMode", 1}, {"UpdateLink", ""}}}));
  });
  app->WaitFor("started");
  EXPECT_TRUE(ops.at("Stop")(json::array()));
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // A run ended by Stop is still a successful call for the page.
  EXPECT_EQ(*run.get(), json());
  EXPECT_EQ(Notes("start callback"), 1u);
  EXPECT_EQ(Notes("stop callback"), 1u);
  // The whole table by name, so adding, renaming or removing an operation has to be matched here.
  // Collecting the names in a set makes their order in the table irrelevant.
  EXPECT_EQ(
      std::set<std::string>({"ClearLogs", "ClearStorage", "DownloadLogs", "FollowLogs",
                             "GetHomePage", "GetSettings", "LoadString", "Quit", "ReadLogs",
                             "SetDev", "SetProtectOnStart", "SetShowNotifications",
                             "SetStartAtSignIn", "Start", "Stop", "StoreString", "TakeResume"}),
      [&] {
        std::set<std::string> names;
        for (const auto& [name, op] : ops) names.insert(name);
        return names;
      }());
}

}  // namespace
}  // namespace tavrin::service
