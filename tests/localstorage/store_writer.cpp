// Saves in a loop until killed: the victim of the store's durability test.
// Values vary in length, so that a torn write cannot pass for a whole one.
// The store goes into the folder given as the argument, else the user's home.
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#endif

#include <cstdio>
#include <string>

#include "localstorage/local_storage.h"
#ifdef _WIN32
#include "core/win32_text.h"
#endif

namespace {

// The first argument in UTF-8; main's own are in the ANSI code page there.
std::string folderArgument([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::string out = wide != nullptr && n > 1 ? tavrin::core::Narrow(wide[1]) : std::string();
  LocalFree(wide);
  return out;
#else
  return argc > 1 ? argv[1] : "";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::localstorage::Store store(folderArgument(argc, argv));
  for (unsigned i = 0;; ++i) {
    std::string value = "https://tavrin.test/update/" + std::string(i % 97, 'x');
    if (auto saved = store.SaveData(tavrin::core::Context(), "UpdateLink", value); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
      return 1;
    }
    // The killer waits for the first whole save before it picks its moment.
    if (i == 0) {
      std::puts("saving");
      std::fflush(stdout);
    }
  }
}
