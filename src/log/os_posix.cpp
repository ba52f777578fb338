#include <unistd.h>

#include <cerrno>

#include "core/sys_error.h"
#include "log/os.h"

namespace tavrin::log::os {

core::Result<void> WriteStd(StdStream stream, std::string_view data) {
  const int fd = stream == StdStream::STDOUT_STREAM ? STDOUT_FILENO : STDERR_FILENO;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError(
          "write", stream == StdStream::STDOUT_STREAM ? "/dev/stdout" : "/dev/stderr", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void LocalTime(std::time_t secs, std::tm& tm, long& offsetSeconds) {
  localtime_r(&secs, &tm);
  offsetSeconds = tm.tm_gmtoff;
}

}  // namespace tavrin::log::os
