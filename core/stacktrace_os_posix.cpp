#include "core/stacktrace_os.h"

namespace tavrin::core::detail {

// libbacktrace reads /proc/self/exe and follows where each part is loaded.
const char* ExecutableForSymbols() {
  return nullptr;
}

std::uintptr_t FileAddress(std::uintptr_t pc) {
  return pc;
}

}  // namespace tavrin::core::detail
