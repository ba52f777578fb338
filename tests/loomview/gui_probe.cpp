// A loomview application for the GUI tests: an "Echo" service, one window, a
// tray with a menu, and a line on standard output for everything that
// happens. Commands arrive one a line through the file given by --commands
// (a FIFO), or on standard input with "--commands -" (on Windows).
//
//   gui_probe --commands <fifo|-> [--title T] [--width N] [--height N]
//             [--min-width N] [--min-height N] [--frameless] [--hidden]
//             [--quit-on-last-close]
//   gui_probe --record-url <file> <url>   (the stand-in browser: notes the URL)
//   gui_probe --post <hwnd> <message> <wparam> <lparam>   (Windows: posts a
//             message, "TaskbarCreated" by name; the exit code is 0 or the error)
//
// Windows only, beside the commands: "dpi N" tells the probe's own windows
// their monitor's scale became N; "icons" prints its window's icon sizes.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "loomview/loomview.h"
#include "probe_icons.h"
#include "probe_page.h"

namespace {

// Commands and results take opposite ways here: a detached thread turns each line read into a call
// on the Application, its window or its tray, while main stays in Run. Page events, log records,
// menu clicks and shutdown tasks come back through say, one line of text each, and may do so from
// different threads, hence this shared mutex. The window, listeners and tray are set up before the
// command thread starts, and that thread starts before Run blocks.
std::mutex outMu;

// std::endl flushes while the lock is held, so a reader on a pipe gets the whole line at once;
// left in the buffer, it would keep a waiting test waiting.
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

std::string levelName(int level) {
  if (level < loomview::LevelInfo) return "DEBUG";
  if (level < loomview::LevelWarn) return "INFO";
  if (level < loomview::LevelError) return "WARN";
  return "ERROR";
}

// A time prints as a fixed word, since its value differs from run to run; a duration of 1500 ns
// prints as 1500ns, and the double 0.5 as 0.500000.
std::string valueText(const loomview::AttrValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::chrono::system_clock::time_point) const { return "<time>"; }
    std::string operator()(std::chrono::nanoseconds d) const {
      return std::to_string(d.count()) + "ns";
    }
  };
  return std::visit(Visitor{}, value);
}

// Prints every record as "record LEVEL message group.key=value ...".
class PrintHandler : public loomview::Handler {
 public:
  explicit PrintHandler(std::string prefix = "", std::vector<loomview::Attr> attrs = {})
      : prefix_(std::move(prefix)), attrs_(std::move(attrs)) {}
  bool Enabled(const loomview::core::Context&, int) const override { return true; }
  loomview::core::Result<void> Handle(const loomview::core::Context&,
                                      const loomview::Record& record) override {
    std::string line = "record " + levelName(record.Level) + " " + record.Message;
    // Attributes bound earlier already carry their group in the key, so only the record's own get
    // prefix_ below: with the prefix "asset." method=GET prints as asset.method=GET.
    for (const auto& attr : attrs_) line += " " + attr.Key + "=" + valueText(attr.Value);
    for (const auto& attr : record.Attrs) {
      line += " " + prefix_ + attr.Key + "=" + valueText(attr.Value);
    }
    say(line);
    return {};
  }
  std::shared_ptr<loomview::Handler> WithAttrs(
      const std::vector<loomview::Attr>& attrs) const override {
    // Works on a copy, as this handler must go on printing without the new attributes. Their keys
    // take the present prefix here, so a group opened later does not rename them.
    auto all = attrs_;
    for (const auto& a : attrs) all.push_back({prefix_ + a.Key, a.Value});
    return std::make_shared<PrintHandler>(prefix_, all);
  }
  std::shared_ptr<loomview::Handler> WithGroup(const std::string& name) const override {
    return std::make_shared<PrintHandler>(prefix_ + name + ".", attrs_);
  }

 private:
  std::string prefix_;
  std::vector<loomview::Attr> attrs_;
};

// Each URL arrives in a process of its own, so the file is opened for appending and gathers one
// line a launch. A failed open gives exit code 1.
int recordUrl(const std::string& file, const std::string& url) {
  std::ofstream out(file, std::ios::app);
  out << url << "\n";
  return out ? 0 : 1;
}

#ifdef _WIN32
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// This process's top-level window of a class.
HWND ownWindow(const wchar_t* cls) {
  // EnumWindows hands its callback a single LPARAM, so this struct carries the class name in and
  // the handle out.
  struct Search {
    const wchar_t* cls;
    HWND found;
  } search{cls, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t name[64] = L"";
        GetClassNameW(hwnd, name, 64);
        // The class alone is not enough: another probe on the same desktop has windows of the same
        // class. FALSE ends the search at the first match; without one, found stays null.
        if (pid == GetCurrentProcessId() && std::wstring(name) == s->cls) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Gives the width in pixels, or 0 for a null handle or a failed query. GetIconInfo makes new
// bitmaps that the caller owns, so both are deleted; an icon without a colour bitmap is measured
// by its mask.
int iconSide(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

void windowsCommand(const std::string& command, const std::string& rest) {
  HWND window = ownWindow(L"LoomviewWindow");
  if (command == "dpi") {
    UINT dpi = static_cast<UINT>(std::stoi(rest));
    // SendMessageW returns only after the window has handled the message, so the line printed
    // below comes after the change. The present rectangle goes along as the suggested one, so no
    // move or new size is asked for. With 96 as the usual scale, "dpi 144" means 150 %.
    for (HWND target : {window, ownWindow(L"LoomviewHost")}) {
      if (!target) continue;
      RECT rect;
      GetWindowRect(target, &rect);
      SendMessageW(target, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&rect));
    }
    say("dpi sent " + rest);
  } else if (command == "icons") {
    auto small = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
    auto big = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0));
    say("icons small=" + std::to_string(iconSide(small)) + " big=" + std::to_string(iconSide(big)));
  }
}

int postMessage(const std::vector<std::string>& args) {
  // The handle is read as hexadecimal, with or without 0x; the numbers after it use base 0, so
  // 0x10 and 16 mean the same. main has checked that there are five arguments before args is
  // indexed here.
  auto target =
      reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(args[1], nullptr, 16)));
  UINT message = args[2] == "TaskbarCreated" ? RegisterWindowMessageW(L"TaskbarCreated")
                                             : static_cast<UINT>(std::stoul(args[2], nullptr, 0));
  if (PostMessageW(target, message, static_cast<WPARAM>(std::stoull(args[3], nullptr, 0)),
                   static_cast<LPARAM>(std::stoll(args[4], nullptr, 0)))) {
    return 0;
  }
  return static_cast<int>(GetLastError());
}
#endif

void commandLoop(const std::string& fifo, loomview::Application& app,
                 const std::shared_ptr<loomview::WebviewWindow>& window,
                 const std::shared_ptr<loomview::SystemTray>& tray) {
  using namespace std::chrono_literals;
  // file is declared out here because in may refer to it for the whole loop. Opening a FIFO for
  // reading waits until a writer has it open.
  std::ifstream file;
  if (fifo != "-") file.open(fifo);
  std::istream& in = fifo == "-" ? std::cin : file;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string command, rest;
    words >> command;
    // Skips the blanks after the command and keeps the rest of the line whole, inner spaces
    // included, so titles and JSON arrive as they were sent.
    std::getline(words >> std::ws, rest);
    if (command == "emit") {
      // For "ping {"n":1}" the name is ping and the data {"n":1}, which must be valid JSON. For
      // "ping" alone the name is all of rest, and the event carries null.
      std::string name = rest.substr(0, rest.find(' '));
      std::string data = rest.size() > name.size() ? rest.substr(name.size() + 1) : "null";
      app.EmitEvent(name, nlohmann::json::parse(data));
    } else if (command == "do") {
      app.EmitEvent("do", rest);
    } else if (command == "show") {
      window->Show();
    } else if (command == "hide") {
      window->Hide();
    } else if (command == "close") {
      window->Close();
    } else if (command == "visible") {
      say(std::string("visible ") + (window->IsVisible() ? "true" : "false"));
    } else if (command == "openurl") {
      auto result = app.OpenURL(rest);
      say(result ? "openurl ok" : "openurl error " + result.error().Message());
    } else if (command == "swap-icons") {
      // Sets both images at once while the UI thread is busy: the call must
      // come back only once the tray shows them.
      std::thread busy([&app] {
        app.InvokeSync([] {
          std::this_thread::sleep_for(300ms);
          say("ui thread free");
        });
      });
      // Gives the other thread time to occupy the UI thread, which then stays busy for about 250
      // ms more. The images go in the reverse of their startup order, so a light desktop's tray
      // changes from light.png to dark.png.
      std::this_thread::sleep_for(50ms);
      tray->SetIcons(*loomview::ReadAsset(probe_icons, "dark.png"),
                     *loomview::ReadAsset(probe_icons, "light.png"));
      say("icons swapped");
      busy.join();
    } else if (command == "notify") {
      // "notify TITLE|BODY"
      std::size_t bar = rest.find('|');
      tray->Notify(rest.substr(0, bar), bar == std::string::npos ? "" : rest.substr(bar + 1));
      say("notified");
    } else if (command == "quit") {
      app.Quit();
      say("quit returned");
#ifdef _WIN32
    } else if (command == "dpi" || command == "icons") {
      app.InvokeSync([&] { windowsCommand(command, rest); });
#endif
    } else {
      say("unknown command " + command);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--record-url") return recordUrl(args[1], args[2]);
#ifdef _WIN32
  if (args.size() == 5 && args[0] == "--post") return postMessage(args);
#endif

  // Tests rely on these values: the title finds the window, the name comes back as sender=main,
  // and the colour is the 1B2636 looked for in the screenshot.
  loomview::WebviewWindowOptions windowOptions{
      .Name = "main", .Title = "Loomview Probe", .BackgroundColour = {0x1B, 0x26, 0x36, 255}};
  std::string fifo;
  bool quitOnLastClose = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i past the value it takes, so the loop does not read that value as an option. At the
    // end of the list it yields an empty string, which std::stoi answers with an exception.
    auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--commands")
      fifo = next();
    else if (a == "--title")
      windowOptions.Title = next();
    else if (a == "--width")
      windowOptions.Width = std::stoi(next());
    else if (a == "--height")
      windowOptions.Height = std::stoi(next());
    else if (a == "--min-width")
      windowOptions.MinWidth = std::stoi(next());
    else if (a == "--min-height")
      windowOptions.MinHeight = std::stoi(next());
    else if (a == "--frameless")
      windowOptions.Frameless = true;
    else if (a == "--hidden")
      windowOptions.Hidden = true;
    else if (a == "--quit-on-last-close")
      quitOnLastClose = true;
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }

  loomview::BoundService echo{.Name = "Echo", .Operations = {}};
  // Wraps the arguments in an object with one key: ["hi",42] comes back as {"echoed":["hi",42]}.
  // The printed line lets a test count how often the call got here.
  echo.Operations["Ping"] =
      [](const nlohmann::json& callArgs) -> loomview::core::Result<nlohmann::json> {
    say("echo called " + callArgs.dump());
    return nlohmann::json{{"echoed", callArgs}};
  };
  echo.Operations["Fail"] = [](const nlohmann::json&) -> loomview::core::Result<nlohmann::json> {
    return loomview::core::Fail("echo failed on purpose");
  };
  echo.Operations["Throw"] = [](const nlohmann::json&) -> loomview::core::Result<nlohmann::json> {
    throw std::runtime_error("echo threw on purpose");
  };

  loomview::Application app({.Name = "Loomview Probe",
                             .Description = "the loomview test probe",
                             .QuitOnLastWindowClosed = quitOnLastClose,
                             .Services = {echo},
                             .LogHandler = std::make_shared<PrintHandler>(),
                             .Assets = {.Files = probe_page, .DisableLogging = false},
                             .CertificateExceptions = {},
                             .ShutdownReason = ""});

  auto window = app.NewWebviewWindow(windowOptions);
  // "ping" is in the list because the back end also hears the events it emits itself; those print
  // with an empty sender.
  for (const char* name : {"page-loaded", "call-result", "call-rejected", "pong-a", "pong-b",
                           "foreign-tried", "clicked", "marker", "unknown-action", "ping"}) {
    app.OnEvent(name, [](const loomview::CustomEvent& e) {
      say("event " + e.Name + " sender=" + e.Sender + " data=" + e.Data.dump());
    });
  }
  for (int i = 1; i <= 3; ++i) {
    app.OnShutdown([i, &app] {
      say("shutdown " + std::to_string(i) + (app.SessionEnding() ? " session ending" : ""));
#ifdef _WIN32
      // What Windows shows while the session waits (Wine has no such query).
      wchar_t reason[256] = L"";
      DWORD size = 256;
      HWND host = ownWindow(L"LoomviewHost");
      if (i == 1 && app.SessionEnding() && host && !underWine() &&
          ShutdownBlockReasonQuery(host, reason, &size)) {
        char text[512] = "";
        WideCharToMultiByte(CP_UTF8, 0, reason, -1, text, sizeof(text), nullptr, nullptr);
        say(std::string("shutdown reason ") + text);
      }
#endif
    });
  }

  auto tray = app.NewSystemTray();
  tray->SetLabel("Probe");
  tray->SetIcon(*loomview::ReadAsset(probe_icons, "light.png"));
  tray->SetDarkModeIcon(*loomview::ReadAsset(probe_icons, "dark.png"));
  auto menu = app.NewMenu();
  menu->Add("Open", [window] {
    say("menu Open");
    window->Show();
  });
  menu->AddSeparator();
  menu->Add("Quit", [&app] {
    say("menu Quit");
    app.Quit();
  });
  tray->SetMenu(menu);

  // Detached because the thread may be blocked in getline when Run returns, and a join could then
  // wait without end. std::thread copies its arguments, so app needs std::ref, while window and
  // tray go along as shared pointers that keep their objects alive.
  if (!fifo.empty()) std::thread(commandLoop, fifo, std::ref(app), window, tray).detach();

  auto result = app.Run();
  say(result ? "run returned ok" : "run returned error " + result.error().Message());
  return result ? 0 : 1;
}
