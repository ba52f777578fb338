#include "core/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace tavrin::core {

namespace {

void onError(void* data, const char* msg, int errnum) {
  auto* out = static_cast<std::string*>(data);
  if (out == nullptr) return;
  if (errnum > 0) {
    fmt::format_to(std::back_inserter(*out), "(stack trace incomplete: {}, errno {})\n", msg,
                   errnum);
  } else {
    fmt::format_to(std::back_inserter(*out), "(stack trace incomplete: {})\n", msg);
  }
}

backtrace_state* state() {
  // Made once; libbacktrace keeps it for the life of the process by design.
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, onError, nullptr);
  return s;
}

int onFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* out = static_cast<std::string*>(data);
  if (function == nullptr && file == nullptr) {
    if (pc == static_cast<uintptr_t>(-1)) return 0;
    fmt::format_to(std::back_inserter(*out), "0x{:x}\n\t?\n", pc);
    return 0;
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      function ? abi::__cxa_demangle(function, nullptr, nullptr, &status) : nullptr, &std::free);
  const char* name = demangled ? demangled.get() : (function ? function : "?");
  fmt::format_to(std::back_inserter(*out), "{}\n\t{}:{}\n", name, file ? file : "?", line);
  return 0;
}

}  // namespace

std::string CurrentStackTrace(int skip) {
  std::string out;
  backtrace_state* s = state();
  if (s == nullptr) return "(stack trace unavailable)\n";
  backtrace_full(s, skip + 1, onFrame, onError, &out);
  return out;
}

}  // namespace tavrin::core
