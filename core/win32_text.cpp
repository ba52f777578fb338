/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into UTF-8 messages. Each
 * conversion asks the system for the length first, then fills a string of that size.
 */
#include "core/win32_text.h"

#include <fmt/format.h>
#include <windows.h>

namespace tavrin::core {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // With an explicit length no terminator is counted, so n is exactly the text's size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string WinReason(unsigned long code) {
  // No arguments are passed, so inserts such as %1 must stay as plain text.
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buf = nullptr;
  DWORD n = 0;
  // Language 0 lets the system choose where it has no English text.
  for (DWORD lang : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    // The system allocates the text and stores its address in buf, hence the cast; LocalFree
    // releases it once Narrow has copied it.
    n = FormatMessageW(kFlags, nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n != 0) break;
  }
  if (n == 0) return fmt::format("winapi error #{}", code);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  std::string text = Narrow(std::wstring_view(buf, n));
  LocalFree(buf);
  return text;
}

Error WinSysError(std::string_view op, std::string_view path, unsigned long code) {
  return NewError(fmt::format("{} {}: {}", op, path, WinReason(code)));
}

}  // namespace tavrin::core
