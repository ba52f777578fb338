// Apart from the rest of the log module: it reads the runtime configuration,
// which itself logs.
#include "config/config.h"
#include "log/log.h"

namespace tavrin::log {

void setupLogger(std::string_view name) {
  auto file = CreateLogFile(name);
  const config::ConfigType& cfg = config::Config();
  std::vector<std::shared_ptr<Writer>> outputs{file};
  if (cfg.DevMode) outputs.push_back(StdoutWriter());
  StandardLogger().SetOutputs(std::move(outputs));
  StandardLogger().WithField("file", file->Filename()).Warn("log file created");
}

}  // namespace tavrin::log
