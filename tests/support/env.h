// An environment variable set, or removed, for one scope.
#pragma once

#include <optional>
#include <string>

namespace tavrin::test {

// Sets name to value (UTF-8), or removes it when value is null, and puts the
// old state back at the end of the scope. For TZ the C library rereads the
// time zone both times.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tavrin::test
