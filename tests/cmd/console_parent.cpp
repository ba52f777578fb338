// A terminal as tavrin.exe sees one: a console program that starts a program
// on its own console and waits for it, the way a shell in a console window
// does. Ctrl+C and the like on the console do not end it.
//
//   console_parent [--code-page N] [--console-output] PROGRAM [ARGS...]
//
// --code-page N sets the console's output code page first. The program is
// started as Windows starts a GUI program: not on the console until it
// attaches to it. Its standard streams are this one's (a pipe to the test),
// or with --console-output none at all, so that it writes to the console
// itself. Prints "code page before N", "started PID", then, once the program
// has ended, "code page after N"; exits with the program's exit code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

BOOL WINAPI stayOn(DWORD) {
  return TRUE;
}

void appendQuoted(std::wstring& line, const wchar_t* arg) {
  line += L'"';
  line += arg;
  line += L'"';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetConsoleCtrlHandler(stayOn, TRUE);
  int at = 1;
  bool consoleOutput = false;
  for (; at < argc; ++at) {
    if (std::wcscmp(argv[at], L"--code-page") == 0 && at + 1 < argc) {
      SetConsoleOutputCP(static_cast<UINT>(std::wcstoul(argv[++at], nullptr, 10)));
    } else if (std::wcscmp(argv[at], L"--console-output") == 0) {
      consoleOutput = true;
    } else {
      break;
    }
  }
  if (at == argc) return 100;
  std::printf("code page before %u\n", GetConsoleOutputCP());
  std::fflush(stdout);

  std::wstring line;
  for (int i = at; i < argc; ++i) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, argv[i]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  if (!consoleOutput) {
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, !consoleOutput, DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi)) {
    std::printf("start failed: %lu\n", GetLastError());
    return 101;
  }
  std::printf("started %lu\n", pi.dwProcessId);
  std::fflush(stdout);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("code page after %u\n", GetConsoleOutputCP());
  std::fflush(stdout);
  return static_cast<int>(code);
}
