#include "support/dev_service.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavrin::test {

using namespace std::chrono_literals;

void DevService::Set(const std::string& name, std::string_view text) const {
  // Whole or not at all: the service reads the file at every request.
  const std::filesystem::path path = std::filesystem::u8path(state_ + "/" + name);
  std::filesystem::path temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::error_code failed;
  std::filesystem::rename(temporary, path, failed);
  if (failed) throw std::runtime_error("cannot rename " + path.string() + ": " + failed.message());
}

std::size_t DevService::Count(std::string_view line) const {
  const std::string out = "\n" + Output();
  const std::string needle = "\n" + std::string(line) + "\n";
  std::size_t n = 0;
  for (std::size_t at = out.find(needle); at != std::string::npos;
       at = out.find(needle, at + needle.size() - 1))
    ++n;
  return n;
}

bool DevService::WaitForCount(std::string_view line, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    if (Count(line) >= n) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tavrin::test
