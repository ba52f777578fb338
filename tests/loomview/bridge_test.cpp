// The framework's rules on a desktop without a display (fake_desktop.h): the
// page protocol and its origin rule, events both ways, windows and trays as
// the core drives them, assets, and the order of the shutdown sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_desktop.h"
#include "loomview/internal.h"
#include "loomview/loomview.h"

namespace loomview::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kWait = 10s;

// Keeps every record with its attributes, group prefixes applied.
class Records : public Handler {
 public:
  struct Line {
    int level;
    std::string message;
    std::map<std::string, AttrValue> attrs;
  };
  struct Sink {
    std::mutex mu;
    std::vector<Line> lines;
  };
  explicit Records(std::shared_ptr<Sink> sink = std::make_shared<Sink>(), std::string prefix = "")
      : sink_(std::move(sink)), prefix_(std::move(prefix)) {}
  bool Enabled(const core::Context&, int) const override { return true; }
  core::Result<void> Handle(const core::Context&, const Record& record) override {
    Line line{record.Level, record.Message, {}};
    for (const Attr& a : record.Attrs) line.attrs[prefix_ + a.Key] = a.Value;
    std::lock_guard lock(sink_->mu);
    sink_->lines.push_back(std::move(line));
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>&) const override {
    throw std::logic_error("not used by the framework");
  }
  std::shared_ptr<Handler> WithGroup(const std::string& name) const override {
    return std::make_shared<Records>(sink_, prefix_ + name + ".");
  }
  // The first record with this message, if any.
  std::optional<Line> Find(const std::string& message) const {
    std::lock_guard lock(sink_->mu);
    for (const Line& line : sink_->lines) {
      if (line.message == message) return line;
    }
    return std::nullopt;
  }
  std::size_t Count(const std::string& message) const {
    std::lock_guard lock(sink_->mu);
    std::size_t n = 0;
    for (const Line& line : sink_->lines) n += line.message == message;
    return n;
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::string prefix_;
};

std::string text(const AttrValue& value) {
  const std::string* s = std::get_if<std::string>(&value);
  return s ? *s : std::string("<not text>");
}

template <class Check>
bool eventually(Check check) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An application on the fake desktop with one "Echo" service and one window,
// its loop on a thread of its own.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    BoundService echo{.Name = "Echo", .Operations = {}};
    echo.Operations["Ping"] = [](const json& args) -> core::Result<json> {
      return json{{"echoed", args}};
    };
    // The way the program's own bindings check their argument lists.
    echo.Operations["Pair"] = [](const json& args) -> core::Result<json> {
      if (args.size() != 2) {
        return core::Fail("Pair: received " + std::to_string(args.size()) +
                          " arguments, expected 2");
      }
      return json(args[0].get<int>() + args[1].get<int>());
    };
    echo.Operations["Throw"] = [](const json&) -> core::Result<json> {
      throw std::runtime_error("thrown on purpose");
    };
    // How many calls the thread that runs this one has run.
    echo.Operations["CallsOnThisThread"] = [](const json&) -> core::Result<json> {
      thread_local int calls = 0;
      return json(++calls);
    };
    echo.Operations["Wait"] = [this, gate = gate_](const json&) -> core::Result<json> {
      gate.wait();
      ++waited_;
      return json("waited");
    };
    app_ = std::make_unique<Application>(
        ApplicationOptions{.Name = "Fake App",
                           .Description = "",
                           .QuitOnLastWindowClosed = quitOnLastClose_,
                           .Services = {echo},
                           .LogHandler = records_,
                           .Assets = {.Files = files_, .DisableLogging = false},
                           .CertificateExceptions = {},
                           .ShutdownReason = ""});
    desktop_ = &FakeDesktop::Last();
    WebviewWindowOptions options;
    options.Name = "main";
    options.Frameless = true;
    options.URL = "/start";
    window_ = app_->NewWebviewWindow(options);
  }

  void TearDown() override {
    release_.set_value();
    if (runner_.joinable()) {
      app_->Quit();
      runner_.join();
    }
  }

  void Run() {
    runner_ = std::thread([this] { ran_ = app_->Run(); });
    ASSERT_TRUE(desktop_->WaitRunning());
  }

  // The live native windows, on the UI thread.
  std::vector<FakeWindow*> windows() {
    std::vector<FakeWindow*> all;
    desktop_->OnUi([&] { all = desktop_->windows; });
    return all;
  }
  // The page of the main window sends a runtime message, from url.
  void page(const json& message, std::optional<std::string> from = std::nullopt) {
    std::string url = from ? *from : std::string(kFakeOrigin) + "/start";
    ASSERT_TRUE(desktop_->OnUi([&] {
      ASSERT_FALSE(desktop_->windows.empty());
      desktop_->windows.front()->events.PageMessage(message.dump(), url);
    }));
  }
  // The runtime messages the current page of the main window got.
  std::vector<json> delivered() {
    std::vector<json> all;
    desktop_->OnUi([&] {
      if (!desktop_->windows.empty()) all = desktop_->windows.front()->delivered;
    });
    return all;
  }
  // The result message for call id, once it came.
  std::optional<json> result(int id) {
    std::optional<json> found;
    eventually([&] {
      for (const json& m : delivered()) {
        if (m.value("kind", "") == "result" && m.value("id", -1) == id) found = m;
      }
      return found.has_value();
    });
    return found;
  }

  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  std::atomic<int> waited_{0};
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  bool quitOnLastClose_ = false;
  std::vector<AssetFile> fileList_{{"dist/index.html", "<p>home</p>"},
                                   {"dist/start", "start page"},
                                   {"dist/assets/app.js", "run()"}};
  std::span<const AssetFile> files_{fileList_};
  std::unique_ptr<Application> app_;
  FakeDesktop* desktop_ = nullptr;
  std::shared_ptr<WebviewWindow> window_;
  std::thread runner_;
  core::Result<void> ran_ = core::Fail("not run");
};

TEST_F(Bridge, CallsResolveOrRejectWithTheErrorText) {
  struct Case {
    json message;
    json result;         // when it resolves
    std::string error;   // when it rejects
    std::string record;  // an error record that must come with it
  };
  const std::vector<Case> cases{
      {{{"kind", "call"}, {"id", 1}, {"name", "Echo.Ping"}, {"args", {"hi", 2}}},
       {{"echoed", {"hi", 2}}},
       "",
       ""},
      {{{"kind", "call"}, {"id", 2}, {"name", "Echo.Pair"}, {"args", {1, 2}}}, 3, "", ""},
      {{{"kind", "call"}, {"id", 3}, {"name", "Echo.Pair"}, {"args", {1}}},
       nullptr,
       "Pair: received 1 arguments, expected 2",
       ""},
      {{{"kind", "call"}, {"id", 4}, {"name", "Echo.Missing"}, {"args", json::array()}},
       nullptr,
       "unknown operation Echo.Missing",
       "call of an unknown operation"},
      {{{"kind", "call"}, {"id", 5}, {"name", "Nope.Ping"}, {"args", json::array()}},
       nullptr,
       "unknown operation Nope.Ping",
       "call of an unknown operation"},
      {{{"kind", "call"}, {"id", 6}, {"name", "Echo.Ping"}, {"args", {{"a", 1}}}},
       nullptr,
       "malformed arguments for Echo.Ping",
       "call with malformed arguments"},
      {{{"kind", "call"}, {"id", 7}, {"name", "Echo.Throw"}, {"args", json::array()}},
       nullptr,
       "panic in Echo.Throw: thrown on purpose",
       "panic in call Echo.Throw"},
  };
  Run();
  for (const Case& c : cases) {
    int id = c.message["id"];
    SCOPED_TRACE(c.message.dump());
    page(c.message);
    std::optional<json> reply = result(id);
    ASSERT_TRUE(reply) << "no answer";
    if (c.error.empty()) {
      EXPECT_EQ(reply->at("result"), c.result);
      EXPECT_FALSE(reply->contains("error"));
    } else {
      EXPECT_EQ(reply->value("error", ""), c.error);
      EXPECT_FALSE(reply->contains("result"));
    }
    if (!c.record.empty()) {
      std::optional<Records::Line> line = records_->Find(c.record);
      ASSERT_TRUE(line) << c.record;
      EXPECT_EQ(line->level, LevelError);
    }
  }
  // The unknown names went to the record with the window.
  std::optional<Records::Line> unknown = records_->Find("call of an unknown operation");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(text(unknown->attrs["window"]), "main");
  EXPECT_EQ(text(unknown->attrs["call"]), "Echo.Missing");
}

TEST_F(Bridge, MalformedMessagesAreRefusedWithoutAnAnswer) {
  Run();
  page({{"kind", "call"}, {"name", "Echo.Ping"}, {"args", json::array()}});  // no id
  page({{"kind", "call"}, {"id", "7"}, {"name", "Echo.Ping"}});              // id not a number
  page({{"nokind", 1}});
  page({{"kind", "teleport"}});
  ASSERT_TRUE(desktop_->OnUi([&] {
    desktop_->windows.front()->events.PageMessage("not json", std::string(kFakeOrigin) + "/");
  }));
  EXPECT_TRUE(eventually([&] { return records_->Count("page call without an id") == 2; }));
  EXPECT_EQ(records_->Count("malformed page message"), 2u);
  EXPECT_EQ(records_->Count("unknown page message"), 1u);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(Bridge, OnlyTheAppsOwnOriginReachesTheBackEnd) {
  std::atomic<int> heard{0};
  app_->OnEvent("ping", [&](const CustomEvent&) { ++heard; });
  Run();
  const std::string origin(kFakeOrigin);
  for (const std::string& url :
       {std::string("https://evil.example/"), origin + ".evil/", origin + ":8080/",
        std::string("loomview://app/"), std::string("about:blank"), std::string("")}) {
    SCOPED_TRACE(url);
    std::size_t before = records_->Count("message from a foreign page ignored");
    page({{"kind", "call"}, {"id", 1}, {"name", "Echo.Ping"}, {"args", json::array()}}, url);
    page({{"kind", "emit"}, {"name", "ping"}, {"data", 1}}, url);
    EXPECT_EQ(records_->Count("message from a foreign page ignored"), before + 2);
  }
  // The same messages from the app's own page go through.
  page({{"kind", "emit"}, {"name", "ping"}, {"data", 1}}, origin + "/deep/page?x#y");
  EXPECT_TRUE(eventually([&] { return heard == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(delivered().empty()) << "a foreign page got an answer";
}

TEST_F(Bridge, EventsGoBothWays) {
  std::mutex mu;
  std::vector<CustomEvent> heard;
  auto listen = [&](const CustomEvent& e) {
    std::lock_guard lock(mu);
    heard.push_back(e);
  };
  std::function<void()> stop = app_->OnEvent("ping", listen);
  app_->OnEvent("hide", listen);
  auto count = [&] {
    std::lock_guard lock(mu);
    return heard.size();
  };
  Run();

  // From the back end: every page, and the back end's own listeners, without a sender.
  app_->EmitEvent("ping", json{{"n", 1}});
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  std::vector<json> got = delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json{{"kind", "event"}, {"name", "ping"}, {"data", {{"n", 1}}}}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard[0].Sender, "");
    EXPECT_EQ(heard[0].Data, (json{{"n", 1}}));
  }

  // From the page: the listeners, with the window's name; nothing goes back.
  page({{"kind", "emit"}, {"name", "hide"}, {"data", json::object()}});
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard[1].Name, "hide");
    EXPECT_EQ(heard[1].Sender, "main");
    EXPECT_EQ(heard[1].Data, json::object());
  }
  EXPECT_EQ(delivered().size(), 1u);

  // A listener that stopped hears nothing more.
  stop();
  page({{"kind", "emit"}, {"name", "ping"}, {"data", 2}});
  page({{"kind", "emit"}, {"name", "hide"}, {"data", 3}});
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[2].Name, "hide");
}

TEST_F(Bridge, ListenersRunInTasksOfTheirOwn) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  app_->OnEvent("slow", [&](const CustomEvent&) {
    gate.wait();
    ++done;
  });
  app_->OnEvent("slow", [&](const CustomEvent&) { ++done; });
  Run();
  page({{"kind", "emit"}, {"name", "slow"}, {"data", nullptr}});
  // The second listener and the UI thread are not held up by the first.
  EXPECT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_TRUE(desktop_->OnUi([] {}));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done == 2; }));
}

// A call that stays in its call (as protection's Start stays for a whole
// run) holds up no other; calls one after another run on threads that ran
// calls before, rather than on new ones.
TEST_F(Bridge, ALongCallHoldsUpNoOtherAndLaterCallsReuseThreads) {
  Run();
  page({{"kind", "call"}, {"id", 1}, {"name", "Echo.Wait"}, {"args", json::array()}});
  int most = 0;
  for (int id = 2; id < 12; ++id) {
    page({{"kind", "call"},
          {"id", id},
          {"name", "Echo.CallsOnThisThread"},
          {"args", json::array()}});
    std::optional<json> reply = result(id);
    ASSERT_TRUE(reply) << "call " << id << " waited for the long one";
    most = std::max(most, reply->at("result").get<int>());
    // Its thread is back in the pool a moment after the answer went out.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(most, 5) << "calls ran on new threads";
  EXPECT_EQ(waited_, 0);
  release_.set_value();
  release_ = std::promise<void>();  // TearDown's to fulfil
  EXPECT_TRUE(result(1));
}

TEST_F(Bridge, AWindowIsShownOnceItsFirstPageLoaded) {
  Run();
  std::vector<FakeWindow*> all = windows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->url, std::string(kFakeOrigin) + "/start");
  bool shown = true;
  desktop_->OnUi([&] { shown = all[0]->shown; });
  EXPECT_FALSE(shown) << "shown before its page loaded";
  EXPECT_FALSE(window_->IsVisible());
  desktop_->OnUi([&] { all[0]->events.Loaded(all[0]->url); });
  EXPECT_TRUE(window_->IsVisible());
  // A later load (a reload) shows nothing anew.
  desktop_->OnUi([&] { all[0]->events.Loaded(all[0]->url); });
  std::vector<std::string> journal = desktop_->Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "window shown"), 1);
}

TEST_F(Bridge, HideShowAndTheSystemsCloseMakeTheWindowAnew) {
  Run();
  FakeWindow* first = windows().at(0);
  desktop_->OnUi([&] { first->events.Loaded(first->url); });
  window_->Hide();
  EXPECT_FALSE(window_->IsVisible());
  window_->Show();
  EXPECT_TRUE(window_->IsVisible());
  int presented = 0;
  desktop_->OnUi([&] { presented = first->presented; });
  EXPECT_EQ(presented, 1);
  EXPECT_EQ(windows(), std::vector<FakeWindow*>{first}) << "hide and show keep the window";

  // A call from the first page, answered after the system closed its window.
  page({{"kind", "call"}, {"id", 9}, {"name", "Echo.Wait"}, {"args", json::array()}});
  desktop_->OnUi([&] { first->events.ClosedBySystem(); });
  EXPECT_TRUE(windows().empty());
  EXPECT_FALSE(window_->IsVisible());

  // Shown again: a new window at the start URL, hidden until its page loads.
  window_->Show();
  std::vector<FakeWindow*> now = windows();
  ASSERT_EQ(now.size(), 1u);
  int made = 0;
  desktop_->OnUi([&] { made = desktop_->windowsMade; });
  EXPECT_EQ(made, 2);
  EXPECT_EQ(now[0]->url, std::string(kFakeOrigin) + "/start");
  EXPECT_FALSE(window_->IsVisible());
  desktop_->OnUi([&] { now[0]->events.Loaded(now[0]->url); });
  EXPECT_TRUE(window_->IsVisible());
  release_.set_value();
  release_ = std::promise<void>();  // TearDown's to fulfil
  ASSERT_TRUE(eventually([&] { return waited_ == 1; }));
  std::this_thread::sleep_for(50ms);  // the answer goes through the UI thread's queue
  EXPECT_TRUE(delivered().empty()) << "the new page got the old page's answer";
  // The new page's own calls are answered.
  page({{"kind", "call"}, {"id", 10}, {"name", "Echo.Ping"}, {"args", json::array()}});
  EXPECT_TRUE(result(10));
}

TEST_F(Bridge, ClosingTheLastWindowQuitsOnlyWhenAsked) {
  Run();
  FakeWindow* first = windows().at(0);
  desktop_->OnUi([&] { first->events.ClosedBySystem(); });
  EXPECT_TRUE(desktop_->OnUi([] {})) << "the loop ended";
  window_->Show();
  EXPECT_EQ(windows().size(), 1u);
}

class QuitOnLastClose : public Bridge {
 protected:
  void SetUp() override {
    quitOnLastClose_ = true;
    Bridge::SetUp();
  }
};

TEST_F(QuitOnLastClose, ClosingTheLastWindowEndsTheLoop) {
  std::atomic<int> tasks{0};
  app_->OnShutdown([&] { ++tasks; });
  Run();
  FakeWindow* first = windows().at(0);
  desktop_->OnUi([&] { first->events.ClosedBySystem(); });
  runner_.join();
  EXPECT_TRUE(ran_.has_value());
  EXPECT_EQ(tasks, 1);
}

TEST_F(Bridge, QuitCancelsThenRunsTasksInOrderThenClosesWindowsThenTrays) {
  auto tray = app_->NewSystemTray();
  core::Context ctx = app_->Context();
  std::mutex mu;
  std::vector<std::string> order;
  for (int i = 1; i <= 3; ++i) {
    app_->OnShutdown([&, i] {
      std::lock_guard lock(mu);
      order.push_back("task " + std::to_string(i) + (ctx.Done() ? " after cancel" : ""));
      desktop_->Note("task " + std::to_string(i));
    });
  }
  std::atomic<bool> toldSessionEnds{true};
  app_->OnShutdown([&] { toldSessionEnds = app_->SessionEnding(); });
  Run();
  app_->Quit();
  EXPECT_FALSE(toldSessionEnds) << "a quit from the program is no session end";
  // Quit waits for the whole sequence.
  std::vector<std::string> journal = desktop_->Journal();
  runner_.join();
  EXPECT_TRUE(ran_.has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"task 1 after cancel", "task 2 after cancel",
                                             "task 3 after cancel"}));
  // From the first task on: tasks, windows, trays, then the loop.
  auto first = std::find(journal.begin(), journal.end(), "task 1");
  ASSERT_NE(first, journal.end());
  EXPECT_EQ(std::vector<std::string>(first, journal.end()),
            (std::vector<std::string>{"task 1", "task 2", "task 3", "window gone", "tray gone",
                                      "loop quit"}));
  // A second quit does nothing.
  app_->Quit();
  EXPECT_EQ(desktop_->Journal().size(), journal.size());
}

TEST_F(Bridge, TheSessionsEndRunsTheQuitSequenceBeforeReturning) {
  std::atomic<int> tasks{0};
  std::atomic<bool> toldSessionEnds{false};
  EXPECT_FALSE(app_->SessionEnding());
  app_->OnShutdown([&] {
    ++tasks;
    toldSessionEnds = app_->SessionEnding();
  });
  Run();
  bool windowsLeft = true;
  int tasksRun = 0;
  desktop_->OnUi([&] {
    desktop_->host.SessionEnding();
    // The system may end the process as soon as this returns.
    windowsLeft = !desktop_->windows.empty();
    tasksRun = tasks;
  });
  runner_.join();
  EXPECT_FALSE(windowsLeft);
  EXPECT_EQ(tasksRun, 1);
  EXPECT_TRUE(toldSessionEnds) << "the tasks could not keep their waits short";
  EXPECT_TRUE(ran_.has_value());
  app_->Quit();
  EXPECT_EQ(tasks, 1);
}

TEST_F(Bridge, ADesktopFailureEndsTheRunWithItsError) {
  std::atomic<int> tasks{0};
  app_->OnShutdown([&] { ++tasks; });
  Run();
  desktop_->OnUi([&] {
    desktop_->host.Fail(core::WithCause("the web view did not start", WebViewUnavailable()));
  });
  runner_.join();
  ASSERT_FALSE(ran_);
  EXPECT_EQ(ran_.error().Message(), "the web view did not start");
  EXPECT_TRUE(core::Is(ran_.error(), WebViewUnavailable()));
  EXPECT_EQ(tasks, 1);
  std::optional<Records::Line> line = records_->Find("the web view did not start");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, LevelError);
}

TEST_F(Bridge, QuitBeforeRunRunsTheTasksAndRunReturnsAtOnce) {
  std::atomic<int> tasks{0};
  app_->OnShutdown([&] { ++tasks; });
  app_->Quit();
  EXPECT_EQ(tasks, 1);
  EXPECT_TRUE(app_->Context().Done());
  EXPECT_TRUE(app_->Run().has_value());
  EXPECT_TRUE(desktop_->Journal().empty()) << "the desktop was touched";
}

TEST_F(Bridge, WithoutADesktopRunFailsAndQuitStillRunsTheTasks) {
  desktop_->openError = "cannot open the display";
  std::atomic<int> tasks{0};
  app_->OnShutdown([&] { ++tasks; });
  core::Result<void> ran = app_->Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "cannot open the display");
  std::optional<Records::Line> line = records_->Find("cannot open the display");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, LevelError);
  app_->Quit();
  EXPECT_EQ(tasks, 1);
}

TEST_F(Bridge, NavigationStaysOnTheOriginAndHandsOtherLinksToTheDesktop) {
  struct Case {
    std::string url;
    bool newWindow;
    bool allowed;
    bool toDesktop;
  };
  const std::string origin(kFakeOrigin);
  const std::vector<Case> cases{
      {origin + "/other", false, true, false},
      {"about:blank", false, true, false},
      {origin + "/other", true, false, false},
      {"https://example.org/page", false, false, true},
      {"http://example.org/", true, false, true},
      {"mailto:someone@example.org", false, false, true},
      {"file:///etc/passwd", false, false, false},
      {"javascript:alert(1)", true, false, false},
      {origin + ".evil/", false, false, true},
  };
  Run();
  FakeWindow* w = windows().at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::size_t before = 0, after = 0;
    bool allowed = false;
    desktop_->OnUi([&] {
      before = desktop_->opened.size();
      allowed = w->events.MayNavigate(c.url, c.newWindow);
      after = desktop_->opened.size();
    });
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(after - before, c.toDesktop ? 1u : 0u);
  }
  EXPECT_EQ(records_->Count("URL not opened: only http, https and mailto go to the desktop"), 2u);
  EXPECT_EQ(records_->Count("navigation refused"), 7u);
}

TEST_F(Bridge, OpenUrlTakesOnlyWebAndMailLinks) {
  Run();
  EXPECT_TRUE(app_->OpenURL("HTTPS://example.org/x").has_value());
  core::Result<void> refused = app_->OpenURL("javascript:alert(1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "URL not opened: scheme not allowed: javascript:alert(1)");
  desktop_->OnUi([&] { desktop_->browserFails = true; });
  core::Result<void> failed = app_->OpenURL("https://example.org/y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error opening URL https://example.org/y: no browser");
  EXPECT_TRUE(records_->Find("error opening URL"));
  // The page asks the same way.
  page({{"kind", "openURL"}, {"url", "mailto:a@example.org"}});
  std::vector<std::string> opened;
  desktop_->OnUi([&] { opened = desktop_->opened; });
  EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://example.org/x", "https://example.org/y",
                                              "mailto:a@example.org"}));
}

// A folder reaches the desktop only from the back end; the page cannot hand
// over a file: URL, nor the back end anything else this way.
TEST_F(Bridge, OpenFileUrlTakesOnlyFileUrlsFromTheBackEnd) {
  Run();
  EXPECT_TRUE(app_->OpenFileURL("file:///home/u/Downloads").has_value());
  core::Result<void> web = app_->OpenFileURL("https://example.org/");
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().Message(), "folder not opened: not a file URL: https://example.org/");
  EXPECT_FALSE(app_->OpenURL("file:///home/u/Downloads"));
  page({{"kind", "openURL"}, {"url", "file:///etc"}});
  std::vector<std::string> opened;
  desktop_->OnUi([&] { opened = desktop_->opened; });
  EXPECT_EQ(opened, (std::vector<std::string>{"file:///home/u/Downloads"}));
}

TEST_F(Bridge, DragAndResizeRequestsReachTheNativeWindow) {
  Run();
  page({{"kind", "drag"}});
  page({{"kind", "resize"}, {"edge", "se"}});
  page({{"kind", "resize"}, {"edge", "n"}});
  page({{"kind", "resize"}, {"edge", "up"}});
  page({{"kind", "resize"}});
  int drags = 0;
  std::vector<detail::Edge> edges;
  desktop_->OnUi([&] {
    drags = desktop_->windows.front()->drags;
    edges = desktop_->windows.front()->resizes;
  });
  EXPECT_EQ(drags, 1);
  EXPECT_EQ(edges, (std::vector<detail::Edge>{detail::Edge::SouthEast, detail::Edge::North}));
}

TEST_F(Bridge, AssetsComeFromTheOriginWithTheirHeaders) {
  struct Case {
    std::string method, uri;
    int status;
    std::string body;
    std::string type;
  };
  const std::string origin(kFakeOrigin);
  const std::vector<Case> cases{
      {"GET", origin + "/", 200, "<p>home</p>", "text/html"},
      {"GET", origin, 200, "<p>home</p>", "text/html"},
      {"GET", origin + "/assets/app.js?v=2#x", 200, "run()", "text/javascript"},
      {"GET", origin + "/missing", 404, "404 page not found", "text/plain"},
      {"POST", origin + "/", 405, "405 method not allowed", "text/plain"},
      {"GET", "https://evil.example/", 404, "404 page not found", "text/plain"},
      {"GET", origin + ".evil/assets/app.js", 404, "404 page not found", "text/plain"},
  };
  Run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    detail::AssetReply reply;
    desktop_->OnUi([&] { reply = desktop_->host.Asset(c.method, c.uri); });
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Body, c.body);
    EXPECT_EQ(reply.MimeType, c.type);
    std::map<std::string, std::string> headers(reply.Headers.begin(), reply.Headers.end());
    EXPECT_EQ(headers["Content-Security-Policy"], internal::kContentSecurityPolicy);
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_TRUE(headers["Content-Type"].starts_with(c.type));
    EXPECT_EQ(headers.count("Allow"), c.status == 405 ? 1u : 0u);
  }
  std::optional<Records::Line> line = records_->Find("asset request");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, LevelDebug);
  EXPECT_EQ(text(line->attrs["asset.path"]), "/");
  EXPECT_EQ(text(line->attrs["asset.method"]), "GET");
}

TEST_F(Bridge, TheTrayShowsTheImageOfTheColourSchemeAndKeepsItsSettingsUntilItExists) {
  auto tray = app_->NewSystemTray();
  tray->SetLabel("Fake");
  tray->SetIcons("light.png", "dark.png");
  auto menu = app_->NewMenu();
  std::promise<std::thread::id> clicked;
  menu->Add("Open", [&] { clicked.set_value(std::this_thread::get_id()); });
  menu->AddSeparator();
  menu->Add("Quit", [] {});
  tray->SetMenu(menu);
  Run();

  FakeTray* native = nullptr;
  std::thread::id ui;
  auto look = [&](std::string& image, std::string& label, std::size_t& items) {
    desktop_->OnUi([&] {
      native = desktop_->trays.at(0);
      image = native->image;
      label = native->label;
      items = native->menu.size();
      ui = std::this_thread::get_id();
    });
  };
  std::string image, label;
  std::size_t items = 0;
  look(image, label, items);
  EXPECT_EQ(image, "light.png");
  EXPECT_EQ(label, "Fake");
  EXPECT_EQ(items, 3u);

  // The desktop turns dark, then light again.
  desktop_->OnUi([&] {
    desktop_->dark = true;
    desktop_->host.ColourSchemeChanged();
  });
  look(image, label, items);
  EXPECT_EQ(image, "dark.png");
  // The tray's own background decides where it differs from the apps'.
  for (bool appsDark : {false, true}) {
    desktop_->OnUi([&] {
      desktop_->dark = appsDark;
      desktop_->trayDark = !appsDark;
      desktop_->host.ColourSchemeChanged();
    });
    look(image, label, items);
    EXPECT_EQ(image, appsDark ? "light.png" : "dark.png") << "apps dark " << appsDark;
  }
  desktop_->OnUi([&] {
    desktop_->dark = true;
    desktop_->trayDark.reset();
    desktop_->host.ColourSchemeChanged();
  });
  // New images while the UI thread is busy: the call returns once they show.
  std::thread busy([&] { desktop_->OnUi([] { std::this_thread::sleep_for(100ms); }); });
  std::this_thread::sleep_for(20ms);
  tray->SetIcons("light2.png", "dark2.png");
  std::string shown;
  desktop_->OnUi([&] { shown = native->image; });
  busy.join();
  EXPECT_EQ(shown, "dark2.png");
  // Only the light image set: it shows under either scheme.
  tray->SetIcons("only.png", "");
  desktop_->OnUi([&] { shown = native->image; });
  EXPECT_EQ(shown, "only.png");

  // A click runs its action in a task, not on the UI thread.
  bool separator = false;
  desktop_->OnUi([&] {
    separator = !native->menu[1].OnClick;
    native->menu[0].OnClick();
  });
  EXPECT_TRUE(separator);
  std::future<std::thread::id> by = clicked.get_future();
  ASSERT_EQ(by.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(by.get(), ui);

  // Adding to the menu reaches the live tray.
  menu->Add("Later", [] {});
  EXPECT_TRUE(eventually([&] {
    look(image, label, items);
    return items == 4;
  }));
}

// A notification needs the icon it comes from: none before the loop made it,
// none after the quit removed it, and the desktop gets exactly the texts.
TEST_F(Bridge, NotificationsReachTheDesktopOnlyWhileTheTrayIconExists) {
  auto tray = app_->NewSystemTray();
  tray->Notify("early", "before the loop");
  EXPECT_EQ(records_->Count("notification dropped"), 1u);
  Run();
  tray->Notify("محافظت تاورین قطع شد", "بدنه | with a bar");
  std::vector<std::string> got;
  desktop_->OnUi([&] { got = desktop_->trays.at(0)->notifications; });
  EXPECT_EQ(got, std::vector<std::string>{"محافظت تاورین قطع شد|بدنه | with a bar"});
  EXPECT_EQ(records_->Count("notification handed to the desktop"), 1u);
  app_->Quit();
  runner_.join();
  tray->Notify("late", "after the quit");
  EXPECT_EQ(records_->Count("notification dropped"), 2u);
}

TEST_F(Bridge, APageRuntimeIsServedToBackends) {
  std::string_view runtime;
  Run();
  desktop_->OnUi([&] { runtime = desktop_->host.PageRuntime(); });
  EXPECT_NE(runtime.find("__loomview_receive"), std::string_view::npos);
  EXPECT_NE(runtime.find("loomview:post"), std::string_view::npos);
}

}  // namespace
}  // namespace loomview::test
