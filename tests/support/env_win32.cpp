#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "core/win32_text.h"
#include "support/env.h"

namespace tavrin::test {

namespace {

// Both copies of the environment: the C library's (getenv, the time zone) and
// the system's (what Windows functions read).
void put(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wideName = core::Widen(name);
  const std::wstring wideValue = value ? core::Widen(*value) : std::wstring();
  SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr);
  _wputenv_s(wideName.c_str(), wideValue.c_str());
  if (name == "TZ") _tzset();
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const std::wstring wideName = core::Widen(name_);
  const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size > 0) {
    std::wstring old(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), old.data(), size);
    old.resize(n);
    old_ = core::Narrow(old);
  }
  put(name_, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  put(name_, old_);
}

}  // namespace tavrin::test
