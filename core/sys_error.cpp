#include "core/sys_error.h"

#include <fmt/format.h>

#include <cstring>

namespace tavrin::core {

namespace {

// glibc has the GNU strerror_r (returns the text), others the XSI one (fills
// the buffer); overloads pick whichever this libc declares.
[[maybe_unused]] const char* errorText(const char* text, const char* /*buf*/) {
  return text;
}
[[maybe_unused]] const char* errorText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}

}  // namespace

std::string SysReason(int err) {
  char buf[256];
#ifdef _WIN32
  // The Windows C library has the same thing under another name.
  return errorText(strerror_s(buf, sizeof buf, err), buf);
#else
  return errorText(strerror_r(err, buf, sizeof buf), buf);
#endif
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, SysReason(err)));
}

}  // namespace tavrin::core
