#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

#include "cmd/console.h"
#include "core/win32_text.h"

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

bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

void AttachParentConsole() {
  // Handed over by the parent (redirected to a file or a pipe): keep them.
  if (usable(STD_OUTPUT_HANDLE) && usable(STD_ERROR_HANDLE)) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C library's streams were set up before there was a console.
  if (!usable(STD_OUTPUT_HANDLE) || GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR)
    (void)!freopen("CONOUT$", "w", stdout);
  if (!usable(STD_ERROR_HANDLE) || GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR)
    (void)!freopen("CONOUT$", "w", stderr);
  // Persian help and messages come out as written.
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace tavrin::cmd
