// tavrin.exe started from a terminal (console_parent.exe stands for one) and
// kept running with the stand-in WebView2 runtime, on the GUI suite's Wine
// desktop: the terminal does not own it, unless it runs in the developer's
// mode.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/quit_signals.h"
#include "core/win32_text.h"
#include "support/app_data_win32.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Ctrl+C to the console of process pid, as typed there. The test itself is
// attached to that console meanwhile: it lets the event pass.
BOOL WINAPI letCtrlCPass(DWORD event) {
  return event == CTRL_C_EVENT;
}
bool typeCtrlC(pid_t pid) {
  static std::mutex mu;
  static const bool swallowing = SetConsoleCtrlHandler(letCtrlCPass, TRUE);
  std::lock_guard lock(mu);
  if (!swallowing) return false;
  FreeConsole();
  if (!AttachConsole(static_cast<DWORD>(pid))) return false;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  FreeConsole();
  return sent;
}

// The program's quit request, as the installer sends it.
bool requestQuit() {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, client::kQuitRequestName);
  if (event == nullptr) return false;
  const bool set = SetEvent(event) != 0;
  CloseHandle(event);
  return set;
}

class TavrinFromTerminal : public testing::Test {
 protected:
  // Runs with the stand-in WebView2 runtime, so that the window opens and the
  // program stays.
  // With consoleOutput, its output goes to the terminal itself, as from a
  // console window; else through the terminal's streams to the test.
  std::unique_ptr<test::ChildProcess> Start(const std::vector<std::string>& args,
                                            bool consoleOutput) {
    std::vector<std::string> argv = {CONSOLE_PARENT};
    if (consoleOutput) argv.push_back("--console-output");
    argv.push_back(TAVRIN_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test::ChildProcess>(
        argv,
        std::map<std::string, std::string>{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", FAKE_WEBVIEW2}});
  }
  // True once the program has opened its log file, after the command line and
  // the console's release.
  bool WaitForLogFile(std::chrono::seconds limit) {
    const std::filesystem::path log(core::Widen(appData + "\\tavrin\\logs\\tavrn-app.log"));
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
      if (std::filesystem::exists(log)) return true;
    }
    return false;
  }

  test::TempDir tmp;
  const std::string appData = tmp.Path() + "\\کاربر\\AppData\\Roaming";
  test::RedirectedAppData redirect{appData};
};

// The terminal's output code page at start and once the program has ended.
struct CodePages {
  std::string before, after;
};

CodePages codePages(const std::string& output) {
  auto after = [&](const std::string& label) {
    std::size_t at = output.find(label);
    if (at == std::string::npos) return std::string("none");
    at += label.size();
    return output.substr(at, output.find('\n', at) - at);
  };
  return {after("code page before "), after("code page after ")};
}

TEST_F(TavrinFromTerminal, HelpAndErrorsGiveTheTerminalItsCodePageBack) {
  ASSERT_TRUE(redirect.Ok());
  // Printed on the terminal itself, as from a console window; Arabic
  // (Windows-1256) is a Persian user's usual code page.
  const std::vector<std::pair<std::string, int>> cases = {
      {"--help", 0}, {"-h", 0}, {"--nope", 1}, {"--dev=yes", 1}};
  for (const auto& [arg, exitCode] : cases) {
    test::ChildProcess terminal(
        {CONSOLE_PARENT, "--code-page", "1256", "--console-output", TAVRIN_EXE, arg});
    ASSERT_TRUE(terminal.Exited(60s)) << arg << ": " << terminal.Output();
    EXPECT_EQ(terminal.Stop(), exitCode) << arg << ": " << terminal.Output();
    const CodePages pages = codePages(terminal.Output());
    EXPECT_EQ(pages.before, "1256") << arg << ": " << terminal.Output();
    EXPECT_EQ(pages.after, "1256") << arg << ": " << terminal.Output();
  }
}

TEST_F(TavrinFromTerminal, ANormalStartIgnoresCtrlCOnItsTerminalAndQuitsOnRequest) {
  ASSERT_TRUE(redirect.Ok());
  auto terminal = Start({}, true);
  ASSERT_TRUE(WaitForLogFile(60s)) << terminal->Output();
  // Its window is up.
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(terminal->Exited(0ms)) << terminal->Output();
  ASSERT_TRUE(typeCtrlC(terminal->Pid()));
  EXPECT_FALSE(terminal->Exited(3s)) << "Ctrl+C ended it: " << terminal->Output();
  // Nor did it begin to quit (which takes a while).
  const std::string log = appData + "\\tavrin\\logs\\tavrn-app.log";
  EXPECT_FALSE(contains(test::ReadFile(log), "msg=\"received signal")) << test::ReadFile(log);
  // The quit request runs the tray's quit: an end of its own, with 0.
  ASSERT_TRUE(requestQuit());
  EXPECT_TRUE(terminal->Exited(20s)) << terminal->Output();
  EXPECT_EQ(terminal->Stop(), 0) << terminal->Output();
  EXPECT_TRUE(contains(test::ReadFile(log), "msg=\"received signal 15\"")) << test::ReadFile(log);
}

TEST_F(TavrinFromTerminal, ADevStartQuitsOnCtrlCOnItsTerminal) {
  ASSERT_TRUE(redirect.Ok());
  auto terminal = Start({"--dev"}, false);
  // Its debug lines come through the terminal's streams.
  ASSERT_TRUE(terminal->WaitForOutput("msg=\"starting tavrin\"", 60s)) << terminal->Output();
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(terminal->Exited(0ms)) << terminal->Output();
  ASSERT_TRUE(typeCtrlC(terminal->Pid()));
  EXPECT_TRUE(terminal->Exited(20s)) << terminal->Output();
  EXPECT_EQ(terminal->Stop(), 0) << terminal->Output();
  EXPECT_TRUE(contains(terminal->Output(), "msg=\"received signal 2\"")) << terminal->Output();
}

}  // namespace
}  // namespace tavrin
