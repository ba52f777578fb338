#include <windows.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/stacktrace_os.h"

namespace tavrin::core::detail {

namespace {

std::wstring executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The base address the executable file asks for, from its PE header on disk
// (the loaded copy's header may already say where it was put instead).
std::uintptr_t preferredBase() {
  std::ifstream file(executablePath().c_str(), std::ios::binary);
  char dos[64];
  if (!file.read(dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  std::int32_t peOffset = 0;
  std::memcpy(&peOffset, dos + 0x3c, sizeof peOffset);
  // "PE\0\0", the 20-byte file header, then the optional header: its magic
  // says PE32+ (0x20b), whose image base is a 64-bit field at offset 24.
  char headers[4 + 20 + 32];
  if (!file.seekg(peOffset) || !file.read(headers, sizeof headers)) return 0;
  if (std::memcmp(headers, "PE\0\0", 4) != 0) return 0;
  std::uint16_t magic = 0;
  std::memcpy(&magic, headers + 24, sizeof magic);
  if (magic != 0x20b) return 0;
  std::uint64_t base = 0;
  std::memcpy(&base, headers + 24 + 24, sizeof base);
  return static_cast<std::uintptr_t>(base);
}

}  // namespace

// libbacktrace opens the file with the C library's narrow open(), which reads
// names in the ANSI code page: the short (8.3) form of the path avoids
// letters that page lacks, where the volume keeps short names.
const char* ExecutableForSymbols() {
  static const std::string path = [] {
    const std::wstring full = executablePath();
    std::wstring name = full;
    const DWORD n = GetShortPathNameW(full.c_str(), nullptr, 0);
    if (n > 0) {
      std::wstring shortName(n, L'\0');
      const DWORD got = GetShortPathNameW(full.c_str(), shortName.data(), n);
      if (got > 0 && got < n) {
        shortName.resize(got);
        name = shortName;
      }
    }
    const int size = WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
      WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
  }();
  return path.empty() ? nullptr : path.c_str();
}

// Address space layout randomisation loads the program away from the base
// its debug information is numbered from.
std::uintptr_t FileAddress(std::uintptr_t pc) {
  static const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  static const std::uintptr_t loaded = reinterpret_cast<std::uintptr_t>(image);
  static const std::uintptr_t size = [] {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    return static_cast<std::uintptr_t>(nt->OptionalHeader.SizeOfImage);
  }();
  static const std::uintptr_t preferred = preferredBase();
  // System libraries have no debug information of ours: only the address.
  if (pc < loaded || pc >= loaded + size) return 0;
  if (preferred == 0) return pc;
  return pc - loaded + preferred;
}

}  // namespace tavrin::core::detail
