#include <unistd.h>

#include <array>

#include "telemetry/host_name.h"

namespace tavrin::telemetry {

std::string HostName() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

}  // namespace tavrin::telemetry
