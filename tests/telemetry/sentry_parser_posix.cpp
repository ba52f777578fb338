#include <fstream>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"
#include "telemetry/sentry_parser.h"

namespace tavrin::test {

std::optional<nlohmann::json> ParseWithSentry(const std::vector<std::string>& bodies,
                                              const nlohmann::json&) {
  TempDir dir;
  std::vector<std::string> args = {
      "/usr/bin/env", "node", std::string(TAVRIN_TEST_SOURCE_DIR) + "/node/parse_envelope.mjs"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string file = dir.Join(std::to_string(i) + ".envelope");
    std::ofstream(file, std::ios::binary) << bodies[i];
    args.push_back(file);
  }
  const ProcessResult node = RunProcess(args);
  if (node.exitCode != 0) throw std::runtime_error("parse_envelope.mjs failed: " + node.err);
  return nlohmann::json::parse(node.out);
}

}  // namespace tavrin::test
