#include "core/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <unwind.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/stacktrace_os.h"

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
  static backtrace_state* s =
      backtrace_create_state(detail::ExecutableForSymbols(), /*threaded=*/1, onError, nullptr);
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

// Return addresses of the last throw on this thread, filled without allocating.
struct ThrowTrace {
  std::array<uintptr_t, 64> pcs;
  std::size_t count = 0;
  const void* object = nullptr;  // identify the exception the trace belongs to
  const std::type_info* type = nullptr;
};
thread_local ThrowTrace lastThrow;

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* data) {
  auto* trace = static_cast<ThrowTrace*>(data);
  if (trace->count == trace->pcs.size()) return _URC_END_OF_STACK;
  uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  trace->pcs[trace->count++] = pc;
  return _URC_NO_REASON;
}

// Without debug information for a frame, its symbol name is the next best.
void onSyminfo(void* data, uintptr_t pc, const char* symname, uintptr_t, uintptr_t) {
  onFrame(data, pc, nullptr, 0, symname);
}

// Like onFrame, but a frame without debug information writes nothing, so that
// the caller can try the symbol table instead.
int onKnownFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  if (function == nullptr && file == nullptr) return 0;
  return onFrame(data, pc, file, line, function);
}

// Return addresses point past the call: the byte before them lands on the
// calling line. Frame 0 (the collector's caller itself) is left out.
std::string symbolise(const ThrowTrace& trace, std::size_t first) {
  std::string out;
  backtrace_state* s = state();
  if (s == nullptr) return "(stack trace unavailable)\n";
  for (std::size_t i = first; i < trace.count; ++i) {
    const uintptr_t pc = detail::FileAddress(trace.pcs[i] - 1);
    if (pc == 0) {
      onFrame(&out, trace.pcs[i] - 1, nullptr, 0, nullptr);
      continue;
    }
    const std::size_t before = out.size();
    backtrace_pcinfo(s, pc, onKnownFrame, onError, &out);
    if (out.size() == before) backtrace_syminfo(s, pc, onSyminfo, onError, &out);
  }
  return out;
}

}  // namespace

// The linker sends every throw in our code here (-Wl,--wrap=__cxa_throw).
extern "C" {
[[noreturn]] void __real___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*));
[[noreturn]] void __wrap___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  lastThrow.count = 0;
  lastThrow.object = thrown;
  lastThrow.type = type;
  _Unwind_Backtrace(collectFrame, &lastThrow);
  __real___cxa_throw(thrown, type, destroy);
}
}

std::string LastThrowStackTrace() {
  // Frame 0 is the wrapper itself.
  if (lastThrow.count < 2) return {};
  return symbolise(lastThrow, 1);
}

std::string CaughtStackTrace() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  const void* object = nullptr;
  try {
    throw;
  } catch (const std::exception& e) {
    // A class exception is caught by reference: this is the thrown object.
    object = &e;
  } catch (...) {
  }
  // A record of an older throw (the current one came from a library) would
  // point at the wrong place.
  bool ours = type != nullptr && lastThrow.type != nullptr && *lastThrow.type == *type &&
              (object == nullptr || object == lastThrow.object);
  if (ours) {
    std::string trace = LastThrowStackTrace();
    if (!trace.empty()) return trace;
  }
  return CurrentStackTrace(1);
}

// Walked with the unwinder and looked up one address at a time, as for a
// throw, so that each address can be turned into the file's numbering first.
std::string CurrentStackTrace(int skip) {
  ThrowTrace trace;
  _Unwind_Backtrace(collectFrame, &trace);
  // Frame 0 is this function.
  return symbolise(trace, 1 + static_cast<std::size_t>(skip < 0 ? 0 : skip));
}

std::string DescribeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tavrin::core
