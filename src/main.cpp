#ifdef _WIN32
#include <windows.h>
#endif

#include "client/quit_signals.h"
#include "cmd/cmd.h"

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
  tavrin::cmd::Execute(argc, argv);
}
