#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "cmd/console.h"
#include "core/win32_text.h"
#include "log/log.h"

namespace tavrin::cmd {

std::vector<std::string> CommandLineArgs(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(core::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {

// What attaching changed, to be undone on release. Touched only by the thread
// that reads the command line, before the program starts others.
struct Attached {
  bool console = false;
  bool stdoutReopened = false;
  bool stderrReopened = false;
  UINT codePage = 0;  // the console's output code page before ours, 0: unchanged
};
Attached attached;

bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool onConsole(DWORD which) {
  return !usable(which) || GetFileType(GetStdHandle(which)) == FILE_TYPE_CHAR;
}

void restoreCodePage() {
  if (attached.codePage == 0) return;
  SetConsoleOutputCP(attached.codePage);
  attached.codePage = 0;
}

}  // namespace

void AttachParentConsole() {
  // Also when the output was handed over: the console's Ctrl+C and close are
  // the program's to hear under --dev.
  // Denied: the process already has one (a console handed to it at start),
  // which is as much the terminal's.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  attached.console = true;
  const bool toConsole = onConsole(STD_OUTPUT_HANDLE) || onConsole(STD_ERROR_HANDLE);
  // The C library's streams were set up before there was a console.
  if (onConsole(STD_OUTPUT_HANDLE)) {
    attached.stdoutReopened = freopen("CONOUT$", "w", stdout) != nullptr;
  }
  if (onConsole(STD_ERROR_HANDLE)) {
    attached.stderrReopened = freopen("CONOUT$", "w", stderr) != nullptr;
  }
  if (!toConsole) return;
  // Persian help and messages come out as written; the terminal gets its own
  // code page back when we let go of it.
  const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) attached.codePage = before;
}

void ReleaseConsole() {
  std::fflush(stdout);
  std::fflush(stderr);
  restoreCodePage();
  if (!attached.console) return;
  // Later writes (the start-up lines before the log file opens) go nowhere
  // rather than to a console that is no longer ours.
  if (attached.stdoutReopened) (void)!freopen("NUL", "w", stdout);
  if (attached.stderrReopened) (void)!freopen("NUL", "w", stderr);
  FreeConsole();
  attached = {};
}

void KeepConsoleForDev(log::Logger& logger) {
  if (attached.codePage == 0) return;
  logger.RegisterExitHandler([] {
    std::fflush(stdout);
    std::fflush(stderr);
    restoreCodePage();
  });
}

}  // namespace tavrin::cmd
