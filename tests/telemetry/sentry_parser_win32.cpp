#include <filesystem>
#include <fstream>

#include "telemetry/sentry_parser.h"

namespace tavrin::test {

std::optional<nlohmann::json> ParseWithSentry(const std::vector<std::string>& bodies,
                                              const nlohmann::json& ours) {
  namespace fs = std::filesystem;
  const fs::path dir = TAVRIN_ENVELOPE_DIR;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::ofstream(dir / (std::to_string(i) + ".envelope"), std::ios::binary) << bodies[i];
  }
  std::ofstream(dir / "ours.json", std::ios::binary) << ours.dump();
  return std::nullopt;
}

}  // namespace tavrin::test
