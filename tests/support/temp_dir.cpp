#include "support/temp_dir.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tavrin::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // UTF-8 both ways: a narrow path would use the Windows code page.
  const fs::path base = fs::temp_directory_path();
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    const fs::path candidate = base / fmt::format("tavrin-test-{:08x}", random());
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      const std::u8string path = candidate.u8string();
      path_.assign(path.begin(), path.end());
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(fs::path(std::u8string(path_.begin(), path_.end())), ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tavrin::test
