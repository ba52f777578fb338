#include <windows.h>

#include <string>

#include "telemetry/host_name.h"

namespace tavrin::telemetry {

std::string HostName() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
  int bytes =
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(size), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace tavrin::telemetry
