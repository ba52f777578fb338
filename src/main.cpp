#ifdef _WIN32
#include <windows.h>
#endif

#include <memory>

#include "client/quit_signals.h"
#include "cmd/cmd.h"
#include "log/log.h"

namespace {

using tavrin::cmd::Outcome;

// The exit code of an outcome, after the record it calls for. The fatal and
// panic records run the logger's exit handlers, which flush telemetry; a
// run that ended as a run ends (or for want of a web view) runs them too.
int exitCode(const Outcome& outcome, tavrin::log::Logger& logger) {
  namespace log = tavrin::log;
  // The logger hands the code back instead of ending the process: main ends
  // it, by returning, once everything the program started has ended.
  auto code = std::make_shared<int>(0);
  logger.SetExitFunc([code](int c) { *code = c; });
  switch (outcome.kind) {
    case Outcome::Kind::Done:
      logger.Exit(0);
      break;
    case Outcome::Kind::BadCommandLine:
      return 1;
    case Outcome::Kind::NoDataRoot:
      log::Entry(logger).WithError(*outcome.error).Fatal("can not set dafault root dir");
      break;
    case Outcome::Kind::NoRunner:
      log::Entry(logger).WithError(*outcome.error).Fatal("");
      break;
    case Outcome::Kind::NoWebView:
      logger.Exit(1);
      break;
    case Outcome::Kind::Crashed:
      // The guard flushed already; nothing else runs.
      return 2;
    case Outcome::Kind::RemoteConfigGivenUp:
      log::GetLogger(logger, "config", "mustGetRemoteCfg")
          .WithError(*outcome.error)
          .Panic("failed to get remote config");
      break;
  }
  return *code;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The program runs elevated: a DLL planted beside it or in the current
  // folder must not be loaded in its place. Before anything is loaded at run
  // time (the WebView2 runtime is loaded by its full path). Windows 7 has the
  // call only with its update KB2533623, hence looked up.
  using SetDirectories = BOOL(WINAPI*)(DWORD);
  if (auto set = reinterpret_cast<SetDirectories>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")))) {
    set(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  }
#endif
  tavrin::client::InstallQuitSignals();
  // Everything the program makes is the application object's, and ends with
  // it, after the exit code is known and before the process ends.
  tavrin::cmd::App app;
  const Outcome outcome = tavrin::cmd::Execute(app, argc, argv);
  return exitCode(outcome, app.Logger());
}
